// Service mode's start-up and its two periodic tasks.
#include "service.hpp"

#include <malloc.h>

#include <stop_token>
#include <thread>

#include "config.hpp"
#include "delivery.hpp"
#include "platform/log.hpp"
#include "platform/monotonic_clock.hpp"
#include "platform/url.hpp"
#include "start_splay.hpp"
#include "submission.hpp"
#include "zelvo_oidc/oidc.hpp"
#include "zelvo_oidc/well_known.hpp"

namespace zelvo_system_stats {

namespace {

using zelvo_oidc::OpenIdconnectClient;

std::unexpected<StartupFailure> failed(StartupStep step, std::string report) {
    return std::unexpected(StartupFailure{step, std::move(report)});
}

// The tasks' token step: a fresh access token's text at each call, or the
// display text of why there is none.
TokenStep fresh_tokens(const OpenIdconnectClient& client) {
    return [&client] { return as_error_text(get_access_token(client)); };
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
        fresh_tokens(client),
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
        fresh_tokens(client),
        [&](const std::string& token, const SystemPackages& packages) {
            return as_error_text(submit_packages(service, token, packages));
        },
    };
    run_periodic_task(
        clock, kPackagePeriod, kPackageTaskPrefix,
        [&] {
            listing_ran = false;
            if (run_package_cycle(state, steps, watch) == PackageCycleOutcome::Submitted) {
                progress.submitted(SubmissionKind::Packages);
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

// Says the service is ready, then waits before the first request: after
// failed starts what is left of the restart back-off, whose jitter spreads a
// fleet already, otherwise the start splay (`start_wait`); `first_request`
// is the stage after the wait. False when a stop came during the wait.
bool wait_before_first_request(const RestartBackoff& backoff, std::chrono::milliseconds start_wait,
                               const StartupStage& first_request,
                               const zelvo_platform::MonotonicClock& clock, std::stop_token stop,
                               ServiceProgress& progress) {
    const std::uint32_t failed_starts = backoff.failed_starts();
    const std::chrono::milliseconds wait = failed_starts > 0 ? backoff.wait() : start_wait;
    if (wait <= std::chrono::milliseconds{0}) {
        progress.ready(first_request);
        return true;
    }
    progress.ready(failed_starts > 0 ? restart_backoff_stage(wait, failed_starts)
                                     : start_splay_stage(wait));
    if (failed_starts > 0)
        ZELVO_LOG(Info, kLogTarget,
                  "Waiting " + std::to_string(wait.count()) + " ms before the first request: " +
                      std::to_string(failed_starts) + (failed_starts == 1 ? " start" : " starts") +
                      " in a row failed on the network");
    else
        ZELVO_LOG(Debug, kLogTarget,
                  "Waiting " + std::to_string(wait.count()) + " ms (" + kStartSplayVariable +
                      ") before the first request");
    if (!clock.sleep_until(clock.now() + wait, std::move(stop)))
        return false;
    progress.startup_stage(first_request);
    return true;
}

// run_service without its guard against exceptions.
std::expected<void, StartupFailure> run_service_steps(const ZelvoSystemStatsConfig& config,
                                                      const ServiceSources& sources,
                                                      const zelvo_platform::MonotonicClock& clock,
                                                      std::chrono::milliseconds start_wait,
                                                      std::stop_token stop,
                                                      ServiceProgress& progress) {
    // The start-up road (startup_steps.hpp): the first step that fails ends
    // service mode with its report.
    auto issuer_url = parse_issuer(config);
    if (!issuer_url)
        return std::unexpected(std::move(issuer_url.error()));

    // The configuration is loaded and checked; what is left needs the
    // network. The service is ready: no boot waits for the network road.
    if (!wait_before_first_request(sources.restart_backoff, start_wait,
                                   discovery_stage(config.issuer_url), clock, stop, progress))
        return {};

    auto discovery = discover(*issuer_url, sources.network);
    if (!discovery)
        return std::unexpected(std::move(discovery.error()));
    // The key is read only once the provider is known to be there.
    progress.startup_stage(token_stage());
    // start-up refused both key settings set before it came here.
    auto source = key_source(config.private_key_path, config.private_key_uri, std::nullopt);
    if (!source)
        return std::unexpected(std::move(source.error()));
    auto device_key = read_device_key(*source);
    if (!device_key)
        return std::unexpected(std::move(device_key.error()));
    if (device_key->file && device_key->file->access_warning)
        ZELVO_LOG(Warn, kLogTarget, *device_key->file->access_warning);

    const OpenIdconnectClient client =
        device_client(config, *issuer_url, *discovery, std::move(device_key->key), sources.network);

    auto directory_token = get_access_token(client);
    if (!directory_token)
        return std::unexpected(token_failure(directory_token.error(), client));
    progress.startup_stage(directory_stage());
    auto server_url =
        find_stats_service(discovery->metadata, *directory_token, *issuer_url, sources.network);
    if (!server_url)
        return std::unexpected(std::move(server_url.error()));
    const StatsService stats_service{std::move(*server_url), sources.network};

    // The start-up listing follows a look at the package files, as every
    // listing of the package task does. Once the service has the start-up
    // inventory, the task's first tick compares with that look and runs no
    // second listing unless something changed since.
    progress.startup_stage(listing_stage());
    PackageWatch package_watch(sources.package_watch, clock);
    PackageLook startup_look = package_watch.look();  // always due at the start
    auto listed = list_packages(sources.packages);
    if (!listed)
        return std::unexpected(std::move(listed.error()));
    PackageState package_state{std::move(listed->packages)};

    progress.startup_stage(token_stage());
    auto package_token = get_access_token(client);
    if (!package_token)
        return std::unexpected(token_failure(package_token.error(), client));
    progress.startup_stage(inventory_stage());
    if (deliver(
            DeliveryKind::StartupInventory,
            [&]() -> std::expected<std::string, ErrorText> { return std::move(*package_token); },
            [&](const std::string& token) {
                return as_error_text(
                    submit_packages(stats_service, token, *package_state.packages));
            }) != Delivery::Delivered) {
        // The service does not have this inventory: forget it as known, so
        // the package task submits it at its first tick.
        package_state.packages.reset();
    } else {
        progress.submitted(SubmissionKind::Packages);
        progress.inventory_known(package_state.packages->packages.size());
    }
    package_watch.listing_ended(std::move(startup_look), package_state.packages.has_value());

    // Each task has its own copy of the service's address; the package state
    // is the package task's alone from here on. Both stop and are joined when
    // run_service returns, before the client and the pending hardware
    // properties they share go.
    PendingSpecs pending_specs;
    const std::jthread performance_task =
        zelvo_platform::log::start_thread([&client, &sources, &pending_specs, &clock, &progress,
                                           service = stats_service](std::stop_token task_stop) {
            run_performance_task(client, service, sources, pending_specs, clock, progress,
                                 std::move(task_stop));
        });
    const std::jthread package_task = zelvo_platform::log::start_thread(
        [&client, &sources, &clock, &progress, service = stats_service,
         state = std::move(package_state),
         watch = std::move(package_watch)](std::stop_token task_stop) mutable {
            run_package_task(client, service, state, watch, sources, clock, progress,
                             std::move(task_stop));
        });

    progress.startup_stage(specs_stage());
    const Spec specs = get_system_specs(sources.host);
    // The rule of the performance task: properties the service refused are
    // dropped; after any other failure the task submits them after its next
    // tick's own record, and at each tick after that until the service has
    // them.
    switch (deliver(
        DeliveryKind::Specs, fresh_tokens(client),
        [&](const std::string& token) { return submit_specs(stats_service, token, specs); },
        "the system specs")) {
        case Delivery::Delivered:
            progress.submitted(SubmissionKind::Specs);
            break;
        case Delivery::Refused:
            break;
        case Delivery::TokenFailed:
        case Delivery::SubmitFailed:
            pending_specs.set(specs);
            break;
    }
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
        return failed(StartupStep::RunService, std::string("Service mode failed: ") + e.what());
    } catch (...) {
        return failed(StartupStep::RunService, "Service mode failed: unknown exception");
    }
}

}  // namespace zelvo_system_stats
