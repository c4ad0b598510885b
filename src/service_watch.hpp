// The service manager's view of service mode: "READY=1" once start-up is
// done, "WATCHDOG=1" at half the manager's watchdog interval for as long as
// both periodic tasks make progress (progress.hpp), and a one-line
// "STATUS=" kept current: when each kind of submission last went through,
// the size of the known inventory, how many performance records wait in the
// outbox and the last error line.
//
// Made only when the manager named a notification socket; otherwise
// service mode reports to ServiceProgress::none() and nothing changes.
#pragma once

#include <array>
#include <cstddef>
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

    void cycle_ended(PeriodicTask task) override;
    void submitted(SubmissionKind kind) override;
    void inventory_known(std::size_t packages) override;
    void records_waiting(std::size_t records) override;
    // Sends "READY=1" with the status and, when the manager keeps a
    // watchdog, starts the thread that pings it.
    void started() override;

    // An error line was logged: it becomes the status's last error.
    void error_logged(std::string_view message);

    // The status line, for example
    //   "last submissions (UTC): packages 2026-12-16 17:40:02, performance
    //   never, specs 2026-12-16 17:40:03; inventory: 312 packages; waiting
    //   performance records: 0; last error: none"
    std::string status() const;

  private:
    void send_status();
    void watchdog_loop(std::stop_token stop);

    const zelvo_platform::service_manager::Notifier& notifier_;
    const zelvo_platform::MonotonicClock& clock_;
    zelvo_platform::UtcClock wall_clock_;

    mutable std::mutex lock_;
    std::array<std::optional<zelvo_platform::UtcTime>, 3> last_submission_;
    std::optional<std::size_t> inventory_;
    std::size_t records_waiting_ = 0;
    std::string last_error_;
    // Set when start-up is done: the watchdog counts from then on.
    std::optional<ProgressRule> rule_;
    bool stuck_reported_ = false;

    std::jthread watchdog_;
};

}  // namespace zelvo_system_stats
