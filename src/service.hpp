// Service mode: establish the device's identity, find the statistics
// service, submit the package inventory and the hardware properties, then
// run the performance task (every 300 s) and the package task (every 60 s)
// until a stop is requested (the program never requests one), each
// submission with a fresh access token.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/network_settings.hpp"
#include "progress.hpp"
#include "restart_backoff.hpp"
#include "startup_failure.hpp"
#include "stats/host_metrics.hpp"
#include "stats/package_watch.hpp"
#include "stats/packages.hpp"

namespace zelvo_platform {
class MonotonicClock;
}

namespace zelvo_system_stats {

struct ZelvoSystemStatsConfig;

// Where service mode takes its figures from: the machine's own files and
// commands unless told otherwise. The program fills the package watch's
// paths and the state folder from its settings (settings.hpp).
struct ServiceSources {
    HostPaths host = {};
    PackageSources packages = {};
    PackageWatchPaths package_watch = {};
    // Where the outbox keeps its file; in memory only when none.
    std::optional<std::filesystem::path> state_folder = std::nullopt;
    // The proxies and trusted certificates of every request.
    zelvo_platform::http::NetworkSettings network = {};
    // What the state folder remembers of failed starts: the wait before the
    // first request, and the record a failed or a good start-up leaves.
    RestartBackoff restart_backoff = {};
    // Where the service manager hands over the key (read_device_key).
    std::optional<std::filesystem::path> credentials_folder = std::nullopt;
    // The report when both key settings are set (key_settings_conflict):
    // the key step fails with it.
    std::optional<std::string> key_conflict = std::nullopt;
};

// Runs service mode from the issuer on (the road's second leg,
// startup_road.hpp), keeping time by `clock` (which must outlive the call).
// Once the issuer URL parses, `progress` hears that the agent is ready, then
// waits `start_wait` (the start splay; zero: no wait) before the first
// request. Returns the failure when start-up fails, or when an exception
// reaches it on the calling thread (no step, "Service mode failed: " and
// its text).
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
