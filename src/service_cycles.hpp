// The rules of one cycle of each periodic task, apart from the start-up,
// the collectors and the network: each cycle takes its steps as functions.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "delivery.hpp"
#include "outbox.hpp"
#include "platform/monotonic_clock.hpp"
#include "progress.hpp"
#include "records.hpp"
#include "stats/package_watch.hpp"
#include "stats/packages.hpp"
#include "submission.hpp"

namespace zelvo_system_stats {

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

// At each performance tick, after the tick's own record, at most this many
// records of the outbox are submitted again, oldest first, each with a
// token of its own. One: a device catching up asks for two tokens a period
// where it asks for one in steady state, so a fleet recovering together
// from an outage asks its provider for at most twice its steady rate, and a
// day of outage (288 records) is delivered within the following day.
inline constexpr std::size_t kCatchUpLimit = 1;
// No catch-up submission (nor the hardware properties') starts later than
// this after the cycle began, so that a slow link or service cannot stretch
// a cycle past the performance task's cycle limit (progress.hpp): then at
// most one token request and one submission follow, each at its longest on
// the slowest link. Long enough for the tick's own record to go first over
// a satellite link.
inline constexpr std::chrono::seconds kCatchUpTimeBudget{120};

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
// record_fate) keep it in the outbox and end the cycle. When it went through:
// submit the hardware properties if they still wait, then up to
// `catch_up_limit` kept records, oldest first, each with its own token,
// stopping at the first failure. A submission the service rejects for good
// is dropped with a WARN naming the status. Every failure is logged with the
// periodic work's messages.
PerformanceCycleReport run_performance_cycle(Outbox& outbox, PendingSpecs& specs,
                                             const PerformanceCycleSteps& steps,
                                             std::size_t catch_up_limit = kCatchUpLimit);

}  // namespace zelvo_system_stats
