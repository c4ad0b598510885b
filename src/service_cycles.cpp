// The rules of one cycle of the periodic work, apart from the start-up.
#include "service_cycles.hpp"

#include <exception>
#include <string>

#include "log_target.hpp"
#include "platform/log.hpp"
#include "schedule.hpp"
#include "stats/command.hpp"
#include "submission.hpp"
#include "zelvo_oidc/token_request.hpp"

namespace zelvo_system_stats {

// A package cycle on Debian: one listing command, a token request and one
// submission, each within its own limit, end within the cycle's limit. On
// GNU Guix the system's type is found by a command of its own first
// (`guix --version`), under the same time limit as the listing.
static_assert(CommandLimits{}.time_limit + zelvo_oidc::kTokenRequestTimeout + kSubmissionTimeout <
                  kPackageCycleLimit,
              "a package cycle's steps end within the cycle limit");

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
    switch (deliver(DeliveryKind::PackageChanges, steps.token,
                    [&](const std::string& token) { return steps.submit(token, *listed); })) {
        case Delivery::Delivered:
        case Delivery::Refused:  // never for an inventory
            break;
        case Delivery::TokenFailed:
            return PackageCycleOutcome::TokenFailed;
        case Delivery::SubmitFailed:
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

Delivery deliver_record(const PerformanceCycleSteps& steps, const std::string& created_at,
                        const std::string& body) {
    return deliver(
        DeliveryKind::Performance, steps.token,
        [&](const std::string& token) { return steps.submit(token, body); },
        "the performance record of " + created_at);
}

}  // namespace

PerformanceCycleReport run_performance_cycle(Outbox& outbox, PendingSpecs& specs,
                                             const PerformanceCycleSteps& steps,
                                             std::size_t catch_up_limit) {
    PerformanceCycleReport report;
    PerformanceEnvelopeText record = steps.record();
    switch (deliver_record(steps, record.created_at, record.body)) {
        case Delivery::TokenFailed:
        case Delivery::SubmitFailed:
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
            DeliveryKind::Specs, steps.token,
            [&](const std::string& token) { return steps.submit_specs(token, *waiting); },
            "the system specs");
        if (delivery == Delivery::TokenFailed || delivery == Delivery::SubmitFailed)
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
            case Delivery::TokenFailed:
            case Delivery::SubmitFailed:
                return report;
            case Delivery::Delivered:
                outbox.remove_oldest(sequence);
                ++report.caught_up;
                break;
            case Delivery::Refused:
                outbox.remove_oldest(sequence);
                break;
        }
    }
    return report;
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

}  // namespace zelvo_system_stats
