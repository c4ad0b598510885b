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
    PackageLook look = watch.look();
    if (!look.due() && state.packages.has_value()) {
        ZELVO_LOG(Debug, kLogTarget, "No package changes detected");
        return PackageCycleOutcome::Unchanged;
    }
    PackageCycleOutcome outcome = run_package_cycle(state, steps);
    watch.listing_ended(std::move(look), outcome == PackageCycleOutcome::Unchanged ||
                                             outcome == PackageCycleOutcome::Submitted);
    return outcome;
}

namespace {

enum class Delivery { Delivered, Failed, Refused };

// A token, then `submit` with it; logs a failure with `token_failure` or
// `submit_failure` and the error text, and a refusal with a WARN that
// `what` is dropped.
Delivery deliver(
    const PerformanceCycleSteps& steps,
    const std::function<std::expected<void, SubmissionError>(const std::string&)>& submit,
    const std::string& token_failure, const std::string& submit_failure, const std::string& what) {
    auto token = steps.token();
    if (!token) {
        ZELVO_LOG(Error, kLogTarget, token_failure + token.error());
        return Delivery::Failed;
    }
    auto submitted = submit(*token);
    if (submitted)
        return Delivery::Delivered;
    ZELVO_LOG(Error, kLogTarget, submit_failure + submitted.error().display());
    if (!is_refusal(submitted.error()))
        return Delivery::Failed;
    ZELVO_LOG(Warn, kLogTarget,
              "The statistics service refused " + what + " with status " +
                  std::to_string(submitted.error().http_error().status()) +
                  ": it is dropped and not sent again");
    return Delivery::Refused;
}

Delivery deliver_record(const PerformanceCycleSteps& steps, const std::string& created_at,
                        const std::string& body) {
    return deliver(
        steps, [&](const std::string& token) { return steps.submit(token, body); },
        "Failed to get access token for performance submission: ",
        "Failed to submit performance metrics: ", "the performance record of " + created_at);
}

}  // namespace

PerformanceCycleReport run_performance_cycle(Outbox& outbox, PendingSpecs& specs,
                                             const PerformanceCycleSteps& steps,
                                             std::size_t catch_up_limit) {
    PerformanceCycleReport report;
    PerformanceEnvelopeText record = steps.record();
    switch (deliver_record(steps, record.created_at, record.body)) {
        case Delivery::Failed:
            outbox.keep(std::move(record.created_at), std::move(record.body));
            return report;
        case Delivery::Delivered:
            report.record_delivered = true;
            break;
        case Delivery::Refused:
            break;
    }

    if (auto waiting = specs.get(); waiting && steps.may_go_on()) {
        const Delivery delivery = deliver(
            steps, [&](const std::string& token) { return steps.submit_specs(token, *waiting); },
            "Failed to get access token for system specs submission: ",
            "Failed to submit system specs: ", "the system specs");
        if (delivery == Delivery::Failed)
            return report;
        specs.clear();
        report.specs_delivered = delivery == Delivery::Delivered;
    }

    for (std::size_t sent = 0; sent < catch_up_limit && steps.may_go_on(); ++sent) {
        const KeptRecord* kept = outbox.next_due();
        if (!kept)
            break;
        const std::uint64_t sequence = kept->sequence;
        switch (deliver_record(steps, kept->created_at, kept->body)) {
            case Delivery::Failed:
                return report;
            case Delivery::Delivered:
                outbox.delivered(sequence);
                ++report.caught_up;
                break;
            case Delivery::Refused:
                outbox.dropped(sequence);
                break;
        }
    }
    return report;
}

std::optional<std::filesystem::path> state_folder_from_environment(
    const zelvo_platform::Environment& env) {
    const std::optional<std::string> value = env.get("STATE_DIRECTORY");
    if (!value)
        return std::nullopt;
    const std::string first = value->substr(0, value->find(':'));
    if (first.empty())
        return std::nullopt;
    return std::filesystem::path(first);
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
