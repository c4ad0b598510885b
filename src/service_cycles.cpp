// The rules of one cycle of the periodic work, apart from the start-up.
#include <exception>
#include <string>

#include "platform/log.hpp"
#include "schedule.hpp"
#include "service.hpp"

namespace zelvo_system_stats {

PackageCycleOutcome run_package_cycle(PackageState& state, const PackageCycleSteps& steps) {
    auto listed = steps.list();
    if (!listed) {
        ZELVO_LOG(Error, kLogTarget, "Failed to get installed packages");
        ZELVO_LOG(Debug, kLogTarget, "Package listing failed: " + listed.error());
        return PackageCycleOutcome::ListingFailed;
    }

    if (state.packages && *state.packages == *listed) {
        ZELVO_LOG(Debug, kLogTarget, "No package changes detected");
        return PackageCycleOutcome::Unchanged;
    }
    auto token = steps.token();
    if (!token) {
        ZELVO_LOG(Error, kLogTarget,
                  "Failed to get access token for package submission: " + token.error());
        return PackageCycleOutcome::TokenFailed;
    }
    auto submitted = steps.submit(*token, *listed);
    if (!submitted) {
        ZELVO_LOG(Error, kLogTarget, "Failed to submit package changes: " + submitted.error());
        return PackageCycleOutcome::SubmitFailed;
    }
    state.packages = std::move(*listed);
    ZELVO_LOG(Debug, kLogTarget, "Package changes submitted");
    return PackageCycleOutcome::Submitted;
}

PackageCycleOutcome run_package_cycle(PackageState& state, const PackageCycleSteps& steps,
                                      PackageWatch& watch) {
    if (!watch.listing_due() && state.packages.has_value()) {
        ZELVO_LOG(Debug, kLogTarget, "No package changes detected");
        return PackageCycleOutcome::Unchanged;
    }
    PackageCycleOutcome outcome = run_package_cycle(state, steps);
    watch.listing_ended(outcome == PackageCycleOutcome::Unchanged ||
                        outcome == PackageCycleOutcome::Submitted);
    return outcome;
}

namespace {

void log_cycle_exception(std::string_view task_prefix, const char* what) noexcept {
    try {
        ZELVO_LOG(Error, kLogTarget,
                  std::string(task_prefix) + "cycle ended by an exception: " + what);
    } catch (...) {
        // Not even the line could be made (out of memory): the task still
        // goes on at its next tick.
    }
}

}  // namespace

void run_cycle_guarded(std::string_view task_prefix, const std::function<void()>& cycle) {
    try {
        cycle();
    } catch (const std::exception& error) {
        log_cycle_exception(task_prefix, error.what());
    } catch (...) {
        log_cycle_exception(task_prefix, "unknown exception");
    }
}

void run_periodic_task(const zelvo_platform::MonotonicClock& clock, std::chrono::seconds period,
                       std::string_view task_prefix, const std::function<void()>& cycle,
                       std::stop_token stop, const std::function<void()>& cycle_ended) {
    PeriodicSchedule schedule(clock, period);
    while (schedule.wait_for_next_tick(stop)) {
        run_cycle_guarded(task_prefix, cycle);
        if (cycle_ended) {
            cycle_ended();
        }
    }
}

bool submit_with_fresh_token(
    const std::function<std::expected<std::string, ErrorText>()>& token,
    const std::function<std::expected<void, ErrorText>(const std::string& token)>& submit,
    const std::string& token_failure, const std::string& submit_failure) {
    auto access_token = token();
    if (!access_token) {
        ZELVO_LOG(Error, kLogTarget, token_failure + access_token.error());
        return false;
    }
    if (auto submitted = submit(*access_token); !submitted) {
        ZELVO_LOG(Error, kLogTarget, submit_failure + submitted.error());
        return false;
    }
    return true;
}

}  // namespace zelvo_system_stats
