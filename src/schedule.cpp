#include "schedule.hpp"

namespace zelvo_system_stats {

PeriodicSchedule::PeriodicSchedule(const zelvo_platform::MonotonicClock& clock,
                                   std::chrono::seconds period)
    : clock_(clock), period_(period), start_(clock.now()) {}

void PeriodicSchedule::wait_for_next_tick() {
    auto due = start_ + period_ * static_cast<std::int64_t>(next_tick_);
    ++next_tick_;
    if (clock_.now() < due) {
        clock_.sleep_until(due);
    }
}

}  // namespace zelvo_system_stats
