// Fixed-rate periodic ticks. The first tick is due at once; tick n is due at
// the start plus n periods, whatever the cycles in between took. A cycle that
// overruns is followed at once by the ticks it missed, one after another,
// until the schedule has caught up; then ticks fall on the grid again.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>

#include "platform/monotonic_clock.hpp"

namespace zelvo_system_stats {

class PeriodicSchedule {
  public:
    // The schedule starts now, by `clock`, which must outlive it.
    PeriodicSchedule(const zelvo_platform::MonotonicClock& clock, std::chrono::seconds period);

    // Returns true when the next tick is due (at once when it is overdue),
    // false as soon as a stop is requested on `stop`; a tick not waited for
    // to its end stays the next one.
    bool wait_for_next_tick(std::stop_token stop = {});

  private:
    const zelvo_platform::MonotonicClock& clock_;
    std::chrono::seconds period_;
    zelvo_platform::MonotonicClock::time_point start_;
    std::uint64_t next_tick_ = 0;
};

// The periods of service mode's two tasks.
inline constexpr std::chrono::seconds kPerformancePeriod{300};
inline constexpr std::chrono::seconds kPackagePeriod{60};

}  // namespace zelvo_system_stats
