// Service mode: establish the device's identity, find the statistics
// service, submit the package inventory and the hardware properties, then
// run the performance task (every 300 s) and the package task (every 60 s)
// until a stop is requested (the program never requests one), each
// submission with a fresh access token.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "log_target.hpp"
#include "platform/monotonic_clock.hpp"
#include "progress.hpp"
#include "records.hpp"
#include "startup_steps.hpp"
#include "stats/host_metrics.hpp"
#include "stats/package_watch.hpp"
#include "stats/packages.hpp"

namespace zelvo_system_stats {

struct ZelvoSystemStatsConfig;

inline constexpr const char* kStatsClientIdentifier = "stats-api";
inline constexpr std::chrono::seconds kPerformancePeriod{300};
inline constexpr std::chrono::seconds kPackagePeriod{60};
inline constexpr std::chrono::seconds kIdleStep{3600};

// What a periodic task's own log lines start with when a cycle ends by an
// exception.
inline constexpr std::string_view kPerformanceTaskPrefix = "Performance task: ";
inline constexpr std::string_view kPackageTaskPrefix = "Package task: ";

// The inventory regarded as known to the statistics service. Empty when no
// inventory has been accepted yet (the start-up submission failed), so the
// next listing counts as a change. Start-up fills it; from then on it
// belongs to the package task alone.
struct PackageState {
    std::optional<SystemPackages> packages;
};

// A failure as the periodic work logs it: the error's display text.
using ErrorText = std::string;

// The three steps of a package cycle, so the cycle's rules stand apart from
// the collectors and the network.
struct PackageCycleSteps {
    // The installed packages; an error when they cannot be listed.
    std::function<std::expected<SystemPackages, ErrorText>()> list;
    // A fresh access token.
    std::function<std::expected<std::string, ErrorText>()> token;
    std::function<std::expected<void, ErrorText>(const std::string& token, const SystemPackages&)>
        submit;
};

enum class PackageCycleOutcome { ListingFailed, Unchanged, TokenFailed, SubmitFailed, Submitted };

// One cycle of the package task: list; compare with the known inventory;
// when it differs get a token and submit, and only after a successful
// submission take the new inventory as known. Every failure is logged and
// leaves the known inventory as it was, so the change is tried again at the
// next tick.
PackageCycleOutcome run_package_cycle(PackageState& state, const PackageCycleSteps& steps);

// One cycle of the package task as it runs: the same, but only when the
// watch says the inventory could have changed or the service does not have
// the known inventory. Otherwise nothing is listed and the cycle ends as
// Unchanged, logging "No package changes detected" at debug as a listing
// without change does. The watch learns whether a listing's cycle ended well.
PackageCycleOutcome run_package_cycle(PackageState& state, const PackageCycleSteps& steps,
                                      PackageWatch& watch);

// Runs one cycle of a periodic task. An exception that escapes it ends only
// this cycle: it is logged at error level as `task_prefix`, "cycle ended by
// an exception: " and the exception's text, and the task goes on.
void run_cycle_guarded(std::string_view task_prefix, const std::function<void()>& cycle);

// A periodic task: `cycle` at every tick of a fixed-rate schedule of
// `period` on `clock` (the first tick at once), each through
// run_cycle_guarded, until `stop` is requested. A request ends the wait for
// a tick at once; a cycle under way is finished first. `cycle_ended`, when
// given, is called after every cycle, however it ended.
void run_periodic_task(const zelvo_platform::MonotonicClock& clock, std::chrono::seconds period,
                       std::string_view task_prefix, const std::function<void()>& cycle,
                       std::stop_token stop, const std::function<void()>& cycle_ended = {});

// Gets a token and submits with it; logs `token_failure` or `submit_failure`
// followed by the error text when a step fails. True when the submission
// went through.
bool submit_with_fresh_token(
    const std::function<std::expected<std::string, ErrorText>()>& token,
    const std::function<std::expected<void, ErrorText>(const std::string& token)>& submit,
    const std::string& token_failure, const std::string& submit_failure);

// Where service mode takes its figures from: the machine's own files and
// commands unless told otherwise.
struct ServiceSources {
    HostPaths host;
    PackageSources packages;
    PackageWatchPaths package_watch = package_watch_paths_from_environment();
};

// Runs service mode, keeping time by `clock` (which must outlive the call).
// Once the issuer URL parses, nothing is left that could fail without the
// network: `progress` hears that the agent is ready, then waits `start_wait`
// (the start splay; zero: no wait) before the first request. Returns the
// failure when start-up fails, or when an exception reaches it on the
// calling thread (RunService, "Service mode failed: " and its text).
// Otherwise it idles while the periodic tasks work, until a stop is
// requested on `stop`; then it stops the tasks, waits for their cycles under
// way to end, and returns. The program passes a token that is never stopped,
// so it runs until killed. `progress` hears of every start-up stage, cycle
// and submission, and of the end of start-up.
[[nodiscard]] std::expected<void, StartupFailure> run_service(
    const ZelvoSystemStatsConfig& config, const ServiceSources& sources,
    const zelvo_platform::MonotonicClock& clock, std::chrono::milliseconds start_wait,
    std::stop_token stop, ServiceProgress& progress = ServiceProgress::none());

}  // namespace zelvo_system_stats
