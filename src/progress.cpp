#include "progress.hpp"

#include <utility>

#include "step_limits.hpp"

namespace zelvo_system_stats {

namespace {

class NoListener final : public ServiceProgress {
  public:
    void ready(const StartupStage&) override {}
    void startup_stage(const StartupStage&) override {}
    void cycle_ended(PeriodicTask) override {}
    void submitted(SubmissionKind) override {}
    void inventory_known(std::size_t) override {}
    void started() override {}
};

StartupStage stage(std::string doing, std::chrono::milliseconds work) {
    return {std::move(doing), work + kStartupStageMargin};
}

}  // namespace

StartupStage start_splay_stage(std::chrono::milliseconds wait) {
    const auto whole_seconds = std::chrono::ceil<std::chrono::seconds>(wait);
    return stage("waiting " + std::to_string(whole_seconds.count()) + " s (start splay)", wait);
}

StartupStage discovery_stage(std::string_view issuer_url) {
    return stage("discovering the provider at " + std::string(issuer_url),
                 step_limits::discovery());
}

StartupStage token_stage() {
    return stage("getting a token", step_limits::token());
}

StartupStage directory_stage() {
    return stage("looking up the statistics service", step_limits::directory());
}

StartupStage listing_stage() {
    return stage("listing packages", step_limits::listing());
}

StartupStage inventory_stage() {
    return stage("submitting the package inventory", step_limits::submission());
}

StartupStage specs_stage() {
    return stage("submitting the hardware properties",
                 step_limits::token() + step_limits::submission());
}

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
