#include "schedule.hpp"

namespace zelvo_system_stats {

PeriodicSchedule::PeriodicSchedule(const zelvo_platform::MonotonicClock& clock,
                                   std::chrono::seconds period)
    : clock_(clock), period_(period), start_(clock.now()) {}

bool PeriodicSchedule::wait_for_next_tick(std::stop_token stop) {
    auto due = start_ + period_ * static_cast<std::int64_t>(next_tick_);
    if (stop.stop_requested() || (clock_.now() < due && !clock_.sleep_until(due, stop))) {
        return false;
    }
    ++next_tick_;
    return true;
}

}  // namespace zelvo_system_stats
