#include "progress.hpp"

namespace zelvo_system_stats {

namespace {

class NoListener final : public ServiceProgress {
  public:
    void cycle_ended(PeriodicTask) override {}
    void submitted(SubmissionKind) override {}
    void inventory_known(std::size_t) override {}
    void started() override {}
};

}  // namespace

ServiceProgress& ServiceProgress::none() {
    static NoListener listener;
    return listener;
}

ProgressRule::ProgressRule(zelvo_platform::MonotonicClock::time_point start, TaskBound performance,
                           TaskBound package)
    : tasks_{TaskState{performance, start}, TaskState{package, start}} {}

void ProgressRule::cycle_ended(PeriodicTask task, zelvo_platform::MonotonicClock::time_point at) {
    std::lock_guard guard(lock_);
    auto& state = tasks_[static_cast<std::size_t>(task)];
    if (at > state.last_end) {
        state.last_end = at;
    }
}

std::optional<PeriodicTask> ProgressRule::stuck_task(
    zelvo_platform::MonotonicClock::time_point now) const {
    std::lock_guard guard(lock_);
    for (std::size_t index = 0; index < tasks_.size(); ++index) {
        const auto& task = tasks_[index];
        if (now - task.last_end > task.bound.period + task.bound.cycle_limit) {
            return static_cast<PeriodicTask>(index);
        }
    }
    return std::nullopt;
}

std::chrono::nanoseconds ProgressRule::since_last_cycle(
    PeriodicTask task, zelvo_platform::MonotonicClock::time_point now) const {
    std::lock_guard guard(lock_);
    return now - tasks_[static_cast<std::size_t>(task)].last_end;
}

}  // namespace zelvo_system_stats
