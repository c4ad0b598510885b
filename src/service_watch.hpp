// The service manager's view of service mode: "READY=1" once the agent's
// own configuration is loaded and checked, before any network request, so
// that no boot waits for the network road; "WATCHDOG=1" at half the
// manager's watchdog interval (never more often than every 100 ms) for as
// long as service mode makes progress: during start-up, while the current
// stage is within its limit; from then on, while both periodic tasks end
// their cycles in time (progress.hpp). And a one-line "STATUS=" kept
// current: during start-up what the agent is doing ("getting a token"),
// then when each kind of submission last went through, the size of the
// known inventory, how many performance records wait in the outbox and the
// last error line.
//
// Made only when the manager named a notification socket; otherwise
// service mode reports to ServiceProgress::none() and nothing changes.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/monotonic_clock.hpp"
#include "platform/service_manager.hpp"
#include "platform/utc_time.hpp"
#include "progress.hpp"

namespace zelvo_system_stats {

// How long "READY=1" is tried again when the manager cannot take it at
// once: the unit's start timeout (TimeoutStartSec, which a test holds it
// to). The tries come after the first step, then twice as long each time,
// at most the longest step apart.
inline constexpr std::chrono::seconds kReadyRetryLimit{30};
inline constexpr std::chrono::milliseconds kReadyRetryFirstStep{100};
inline constexpr std::chrono::milliseconds kReadyRetryLongestStep{1000};

class ServiceWatch final : public ServiceProgress {
  public:
    // `notifier` and `clock` must outlive the watch. Becomes the logger's
    // error listener until it goes.
    ServiceWatch(const zelvo_platform::service_manager::Notifier& notifier,
                 const zelvo_platform::MonotonicClock& clock,
                 zelvo_platform::UtcClock wall_clock = zelvo_platform::utc_now);
    ~ServiceWatch() override;
    ServiceWatch(const ServiceWatch&) = delete;
    ServiceWatch& operator=(const ServiceWatch&) = delete;

    // Sends "READY=1" with the first stage as the status and, when the
    // manager keeps a watchdog, starts the thread that pings it. When the
    // manager cannot take the message (its queue full), a thread of its
    // own sends it again, with the status of the moment, until it goes or
    // kReadyRetryLimit has passed; the first failure is a warning.
    void ready(const StartupStage& first) override;
    void startup_stage(const StartupStage& stage) override;
    void cycle_ended(PeriodicTask task) override;
    void submitted(SubmissionKind kind) override;
    void inventory_known(std::size_t packages) override;
    void records_waiting(std::size_t records) override;
    // From now on the status tells of the submissions, and the watchdog
    // follows the periodic tasks.
    void started() override;

    // An error line was logged: it becomes the status's last error.
    void error_logged(std::string_view message);

    // The status line: during start-up the stage, with the last error when
    // there is one ("getting a token; last error: ..."); then, for example,
    //   "last submissions (UTC): packages 2026-12-16 17:40:02, performance
    //   never, specs 2026-12-16 17:40:03; inventory: 312 packages; waiting
    //   performance records: 0; last error: none"
    std::string status() const;

  private:
    void send_status();
    // "READY=1" with the current status.
    std::expected<void, zelvo_platform::IoError> send_ready() const;
    void ready_retry_loop(std::stop_token stop);
    // Why the watchdog is no longer fed at `now`, as the error line says it;
    // nothing while service mode makes progress. Called with lock_ held.
    std::optional<std::string> stuck_reason(zelvo_platform::MonotonicClock::time_point now) const;
    void watchdog_loop(std::stop_token stop);

    const zelvo_platform::service_manager::Notifier& notifier_;
    const zelvo_platform::MonotonicClock& clock_;
    zelvo_platform::UtcClock wall_clock_;

    mutable std::mutex lock_;
    std::array<std::optional<zelvo_platform::UtcTime>, 3> last_submission_;
    std::optional<std::size_t> inventory_;
    std::size_t records_waiting_ = 0;
    std::string last_error_;
    // The start-up stage under way and when it began; none once start-up is
    // done.
    std::optional<StartupStage> stage_;
    zelvo_platform::MonotonicClock::time_point stage_began_{};
    // Set when start-up is done: the periodic tasks' rule counts from then on.
    std::optional<ProgressRule> rule_;
    bool stuck_reported_ = false;

    std::jthread watchdog_;
    std::jthread ready_retry_;
};

}  // namespace zelvo_system_stats
