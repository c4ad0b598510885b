// Service mode's start-up and its two periodic tasks.
#include "service.hpp"

#include <malloc.h>

#include <stop_token>
#include <thread>

#include "config.hpp"
#include "delivery.hpp"
#include "log_target.hpp"
#include "platform/log.hpp"
#include "platform/monotonic_clock.hpp"
#include "platform/url.hpp"
#include "schedule.hpp"
#include "service_cycles.hpp"
#include "startup_road.hpp"
#include "submission.hpp"
#include "zelvo_oidc/oidc.hpp"
#include "zelvo_oidc/well_known.hpp"

namespace zelvo_system_stats {

namespace {

using zelvo_oidc::OpenIdconnectClient;

// How long the main thread sleeps at a time once start-up is over.
constexpr std::chrono::seconds kIdleStep{3600};

// Service mode ended by an exception: no step failed.
std::unexpected<StartupFailure> failed_by_exception(std::string report) {
    return std::unexpected(StartupFailure{std::nullopt, std::move(report)});
}

// The tasks' token step: a fresh access token's text at each call, or the
// log text of why there is none. A provider that asked to be left alone
// (Retry-After on a 429 or 503) is not asked before its time.
TokenStep fresh_tokens(const OpenIdconnectClient& client, const StatsService& service) {
    return [&client, pauses = service.pauses]() -> std::expected<std::string, ErrorText> {
        if (pauses) {
            if (auto left = pauses->provider.left(std::chrono::steady_clock::now())) {
                return std::unexpected("not asked: the provider asked to wait (Retry-After), " +
                                       std::to_string(left->count()) + " s more");
            }
        }
        auto token = get_access_token(client);
        if (!token && pauses) {
            if (const auto* transport = token.error().transport_error())
                pauses->provider.hold_as_asked(*transport);
        }
        return as_error_text(std::move(token));
    };
}

// The performance task: its outbox lives on its thread, loaded from the
// state folder when it starts.
void run_performance_task(const OpenIdconnectClient& client, const StatsService& service,
                          const ServiceSources& sources, PendingSpecs& specs,
                          const zelvo_platform::MonotonicClock& clock, ServiceProgress& progress,
                          std::stop_token stop) {
    Outbox outbox = sources.state_folder ? Outbox(*sources.state_folder) : Outbox();
    std::size_t waiting = outbox.size();
    progress.records_waiting(waiting);

    zelvo_platform::MonotonicClock::time_point cycle_start{};
    const PerformanceCycleSteps steps{
        [&] { return performance_envelope(get_performance(sources.host)); },
        fresh_tokens(client, service),
        [&](const std::string& token, const std::string& body) {
            return submit_performance_envelope(service, token, body);
        },
        [&](const std::string& token, const Spec& specs) {
            return submit_specs(service, token, specs);
        },
        [&] { return !stop.stop_requested() && clock.now() - cycle_start < kCatchUpTimeBudget; },
    };
    run_periodic_task(
        clock, kPerformancePeriod, kPerformanceTaskPrefix,
        [&] {
            cycle_start = clock.now();
            const PerformanceCycleReport report = run_performance_cycle(outbox, specs, steps);
            if (report.record_delivered || report.caught_up > 0)
                progress.submitted(SubmissionKind::Performance);
            if (report.specs_delivered)
                progress.submitted(SubmissionKind::Specs);
            if (outbox.size() != waiting) {
                waiting = outbox.size();
                progress.records_waiting(waiting);
            }
        },
        stop, [&] { progress.cycle_ended(PeriodicTask::Performance); });
}

void run_package_task(const OpenIdconnectClient& client, const StatsService& service,
                      PackageState& state, PackageWatch& watch, const ServiceSources& sources,
                      const zelvo_platform::MonotonicClock& clock, ServiceProgress& progress,
                      std::stop_token stop) {
    bool listing_ran = false;
    const PackageCycleSteps steps{
        [&]() -> std::expected<SystemPackages, ErrorText> {
            listing_ran = true;
            auto listed = get_installed_packages(sources.packages);
            if (!listed) {
                return std::unexpected(listed.error().display());
            }
            return std::move(*listed);
        },
        fresh_tokens(client, service),
        [&](const std::string& token, const SystemPackages& packages) {
            return as_error_text(submit_packages(service, token, packages));
        },
    };
    run_periodic_task(
        clock, kPackagePeriod, kPackageTaskPrefix,
        [&] {
            listing_ran = false;
            if (run_package_cycle(state, steps, watch) == PackageCycleOutcome::Submitted) {
                progress.submitted(SubmissionKind::PackageChanges);
                progress.inventory_known(state.packages->packages.size());
            }
            // A listing's burst (the command's text, a second inventory to
            // compare) is over: hand the heap pages it left free back, as
            // after start-up, so that memory stays flat from one change to
            // the next.
            if (listing_ran)
                malloc_trim(0);
        },
        std::move(stop), [&] { progress.cycle_ended(PeriodicTask::Package); });
}

}  // namespace

namespace {

// What service mode does around its walk of the road: it reports each stage,
// waits the waiting steps on its clock, and takes a look at the package files
// just before the start-up listing, as every listing of the package task
// follows one.
class ServiceRoad final : public RoadListener {
  public:
    ServiceRoad(ServiceProgress& progress, const zelvo_platform::MonotonicClock& clock,
                std::stop_token stop, PackageWatch& watch)
        : progress_(progress), clock_(clock), stop_(std::move(stop)), watch_(watch) {}

    void ready(const StartupStage& first) override { progress_.ready(first); }
    void stage(const StartupStage& stage) override { progress_.startup_stage(stage); }
    void starting(StartupStep step) override {
        if (step == StartupStep::ListPackages)
            look_.emplace(watch_.look());  // always due at the start
    }
    bool wait(StartupStep step, std::chrono::milliseconds wait) override {
        ZELVO_LOG(Debug, kLogTarget,
                  "Waiting " + std::to_string(wait.count()) + " ms (" +
                      std::string(step_name(step)) + ") before the first request");
        return clock_.sleep_until(clock_.now() + wait, stop_);
    }
    // The look taken before the start-up listing.
    PackageLook take_look() { return std::move(*look_); }

  private:
    ServiceProgress& progress_;
    const zelvo_platform::MonotonicClock& clock_;
    std::stop_token stop_;
    PackageWatch& watch_;
    std::optional<PackageLook> look_;
};

// The two periodic tasks and the hardware properties they may still have
// to submit. Each task has its own copy of the service's address; the
// package state is the package task's alone. Both stop and are joined when
// this goes, before the pending properties, and before the client they
// share.
struct PeriodicTasks {
    PendingSpecs pending_specs;
    std::jthread performance;
    std::jthread package;

    void start(const OpenIdconnectClient& client, const StatsService& service, PackageState state,
               PackageWatch watch, const ServiceSources& sources,
               const zelvo_platform::MonotonicClock& clock, ServiceProgress& progress) {
        performance = zelvo_platform::log::start_thread(
            [this, &client, &sources, &clock, &progress, service](std::stop_token stop) {
                run_performance_task(client, service, sources, pending_specs, clock, progress,
                                     std::move(stop));
            });
        package = zelvo_platform::log::start_thread(
            [&client, &sources, &clock, &progress, service, state = std::move(state),
             watch = std::move(watch)](std::stop_token stop) mutable {
                run_package_task(client, service, state, watch, sources, clock, progress,
                                 std::move(stop));
            });
    }
};

// The start-up inventory, with a token of its own. When the service does
// not have it, it is forgotten as known, so that the package task submits
// it at its first tick.
std::expected<void, StartupFailure> submit_startup_inventory(const OpenIdconnectClient& client,
                                                             const StatsService& service,
                                                             PackageState& state,
                                                             ServiceProgress& progress) {
    progress.startup_stage(token_stage());
    auto token = get_access_token(client);
    if (!token)
        return std::unexpected(token_failure(token.error(), client));
    progress.startup_stage(inventory_stage());
    if (deliver(
            SubmissionKind::StartupInventory,
            [&]() -> std::expected<std::string, ErrorText> { return std::move(*token); },
            [&](const std::string& token) {
                return as_error_text(submit_packages(service, token, *state.packages));
            }) != Delivery::Delivered) {
        state.packages.reset();
    } else {
        progress.submitted(SubmissionKind::StartupInventory);
        progress.inventory_known(state.packages->packages.size());
    }
    return {};
}

// The hardware properties at start-up, by the rule of the performance task:
// properties the service rejected are dropped; after any other failure the
// task submits them after its next tick's own record, and at each tick after
// that until the service has them.
void submit_startup_specs(const OpenIdconnectClient& client, const StatsService& service,
                          const HostPaths& host, PendingSpecs& pending, ServiceProgress& progress) {
    progress.startup_stage(specs_stage());
    const Spec specs = get_system_specs(host);
    switch (deliver(
        SubmissionKind::Specs, fresh_tokens(client, service),
        [&](const std::string& token) { return submit_specs(service, token, specs); },
        "the system specs")) {
        case Delivery::Delivered:
            progress.submitted(SubmissionKind::Specs);
            break;
        case Delivery::Rejected:
            break;
        case Delivery::TokenFailed:
        case Delivery::SubmitFailed:
            pending.set(specs);
            break;
    }
}

// run_service without its guard against exceptions.
std::expected<void, StartupFailure> run_service_steps(const ZelvoSystemStatsConfig& config,
                                                      const ServiceSources& sources,
                                                      const zelvo_platform::MonotonicClock& clock,
                                                      std::chrono::milliseconds start_wait,
                                                      std::stop_token stop,
                                                      ServiceProgress& progress) {
    // The road from the issuer on (startup_road.hpp); the first step that
    // fails ends service mode with its report.
    const RoadInputs inputs{
        .identity = {.device_config_path = {},
                     .private_key_path = config.private_key_path,
                     .private_key_uri = config.private_key_uri},
        .key_conflict = sources.key_conflict,
        .network = sources.network,
        .packages = sources.packages,
        .credentials_folder = sources.credentials_folder,
    };
    Road road{inputs};
    road.values.config = config;
    road.values.start_wait = start_wait;
    // After failed starts the road waits what is left of the restart
    // back-off instead of the start splay: its jitter spreads a fleet
    // already.
    road.values.failed_starts = sources.restart_backoff.failed_starts();
    if (road.values.failed_starts > 0) {
        road.values.start_wait = sources.restart_backoff.wait();
        ZELVO_LOG(Info, kLogTarget,
                  "Waiting " + std::to_string(road.values.start_wait.count()) +
                      " ms before the first request: " + std::to_string(road.values.failed_starts) +
                      (road.values.failed_starts == 1 ? " start" : " starts") +
                      " in a row failed on the network");
    }
    PackageWatch package_watch(sources.package_watch, sources.packages.debian_marker, clock);
    ServiceRoad listener(progress, clock, stop, package_watch);
    auto walked = walk_for_service(road, RoadLeg::Network, listener);
    if (!walked)
        return std::unexpected(std::move(walked.error()));
    if (!*walked)
        return {};

    const OpenIdconnectClient& client = *road.values.client;
    const StatsService stats_service{std::move(*road.values.stats_server_url), sources.network,
                                     std::make_shared<PeerPauses>()};
    PackageState package_state{std::move(road.values.inventory->packages)};
    // Once the service has the start-up inventory, the package task's first
    // tick compares with the look before it and runs no second listing
    // unless something changed since.
    if (auto submitted = submit_startup_inventory(client, stats_service, package_state, progress);
        !submitted)
        return submitted;
    package_watch.listing_ended(listener.take_look(), package_state.packages.has_value());

    PeriodicTasks tasks;
    tasks.start(client, stats_service, std::move(package_state), std::move(package_watch), sources,
                clock, progress);
    submit_startup_specs(client, stats_service, sources.host, tasks.pending_specs, progress);
    progress.started();
    sources.restart_backoff.start_succeeded();

    // Start-up's burst (the listing's text, the documents of discovery and
    // the directory) is over: hand the heap pages it left free back to the
    // system instead of keeping them resident for the rest of the run.
    malloc_trim(0);

    // Idle: wake once an hour and do nothing, until a stop is requested.
    while (clock.sleep_until(clock.now() + kIdleStep, stop)) {
    }
    return {};
}

}  // namespace

std::expected<void, StartupFailure> run_service(const ZelvoSystemStatsConfig& config,
                                                const ServiceSources& sources,
                                                const zelvo_platform::MonotonicClock& clock,
                                                std::chrono::milliseconds start_wait,
                                                std::stop_token stop, ServiceProgress& progress) {
    // An exception on this thread (a task's thread that cannot be created, an
    // allocation that fails) ends service mode with a report like any failed
    // step; the tasks already started are stopped and joined on the way out.
    try {
        auto outcome =
            run_service_steps(config, sources, clock, start_wait, std::move(stop), progress);
        if (!outcome)
            sources.restart_backoff.start_failed(outcome.error());
        return outcome;
    } catch (const std::exception& e) {
        return failed_by_exception(std::string("Service mode failed: ") + e.what());
    } catch (...) {
        return failed_by_exception("Service mode failed: unknown exception");
    }
}

}  // namespace zelvo_system_stats
