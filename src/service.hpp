// Service mode: establish the device's identity, find the statistics
// service, submit the package inventory and the hardware properties, then
// run the performance task (every 300 s) and the package task (every 60 s)
// until a stop is requested (the program never requests one), each
// submission with a fresh access token.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "log_target.hpp"
#include "outbox.hpp"
#include "platform/environment.hpp"
#include "platform/monotonic_clock.hpp"
#include "progress.hpp"
#include "records.hpp"
#include "startup_steps.hpp"
#include "stats/host_metrics.hpp"
#include "stats/package_watch.hpp"
#include "stats/packages.hpp"
#include "submission.hpp"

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

// At each performance tick, after the tick's own record, at most this many
// records of the outbox are submitted again, oldest first, each with a
// token of its own: a backlog drains at twelve records a tick while new
// records keep coming, so a day of outage (288 records) is delivered in
// two hours, and a device catching up asks for at most 13 tokens in 300 s
// where it asks for one in steady state.
inline constexpr std::size_t kCatchUpLimit = 12;
// No catch-up submission (nor the hardware properties') starts later than this
// after the cycle began, so that a slow service cannot stretch a cycle past
// the performance task's cycle limit (progress.hpp): 20 s, then at most one
// token request (3 s) and one submission (30 s).
inline constexpr std::chrono::seconds kCatchUpTimeBudget{20};

// The hardware properties until the statistics service has them: start-up
// leaves it here when its own submission fails, and the performance task
// submits it at each tick until it goes through. Thread-safe.
class PendingSpecs {
  public:
    void set(Spec specs) {
        std::lock_guard guard(lock_);
        specs_ = std::move(specs);
    }
    std::optional<Spec> get() const {
        std::lock_guard guard(lock_);
        return specs_;
    }
    void clear() {
        std::lock_guard guard(lock_);
        specs_.reset();
    }

  private:
    mutable std::mutex lock_;
    std::optional<Spec> specs_;
};

// The steps of a performance cycle, so the cycle's rules stand apart from
// the collectors and the network.
struct PerformanceCycleSteps {
    // Collects the tick's record and puts it in its envelope, stamped now.
    std::function<PerformanceEnvelopeText()> record;
    // A fresh access token.
    std::function<std::expected<std::string, ErrorText>()> token;
    // Sends a performance envelope as it is.
    std::function<std::expected<void, SubmissionError>(const std::string& token,
                                                       const std::string& body)>
        submit;
    std::function<std::expected<void, SubmissionError>(const std::string& token, const Spec&)>
        submit_specs;
    // Whether one more submission after the tick's own record may start
    // (the cycle's time budget is not spent, no stop was requested).
    std::function<bool()> may_go_on;
};

struct PerformanceCycleReport {
    bool record_delivered = false;
    bool specs_delivered = false;
    // Kept records that reached the service in this cycle.
    std::size_t caught_up = 0;
};

// One cycle of the performance task: submit the tick's record; when it
// fails (no token, no answer, or an answer worth trying again later, see
// is_refusal) keep it in the outbox and end the cycle. When it went through:
// submit the hardware properties if they still wait, then up to
// `catch_up_limit` kept records, oldest first, each with its own token,
// stopping at the first failure. A submission the service refuses for itself
// is dropped with a WARN naming the status. Every failure is logged with the
// periodic work's messages.
PerformanceCycleReport run_performance_cycle(Outbox& outbox, PendingSpecs& specs,
                                             const PerformanceCycleSteps& steps,
                                             std::size_t catch_up_limit = kCatchUpLimit);

// The folder where the agent keeps what must outlive it: the first entry of
// `STATE_DIRECTORY` (the service manager sets it from the unit's
// StateDirectory=; it may list several, separated by ":"), or none when it
// is unset or empty, and the outbox stays in memory.
[[nodiscard]] std::optional<std::filesystem::path> state_folder_from_environment(
    const zelvo_platform::Environment& env = zelvo_platform::Environment::process());

// Where service mode takes its figures from: the machine's own files and
// commands unless told otherwise.
struct ServiceSources {
    HostPaths host;
    PackageSources packages;
    PackageWatchPaths package_watch = package_watch_paths_from_environment();
    // Where the outbox keeps its file; in memory only when none.
    std::optional<std::filesystem::path> state_folder = state_folder_from_environment();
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
