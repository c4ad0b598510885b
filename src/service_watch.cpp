#include "service_watch.hpp"

#include <algorithm>
#include <atomic>
#include <ctime>

#include "log_target.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "schedule.hpp"

namespace zelvo_system_stats {

namespace {

// The longest error text the status carries; the log has the whole line.
constexpr std::size_t kStatusErrorLength = 200;

std::atomic<ServiceWatch*> error_listener_watch{nullptr};

void forward_error(std::string_view message) {
    if (auto* watch = error_listener_watch.load()) {
        watch->error_logged(message);
    }
}

// The status line's last submissions, one for each of the service's
// endpoints: both inventories go to the same one.
constexpr std::string_view kEndpointNames[] = {"packages", "performance", "specs"};

std::size_t endpoint_of(SubmissionKind kind) {
    switch (kind) {
        case SubmissionKind::StartupInventory:
        case SubmissionKind::PackageChanges:
            return 0;
        case SubmissionKind::Performance:
            return 1;
        case SubmissionKind::Specs:
            return 2;
    }
    return 0;
}

// "2026-12-16 17:40:02"
std::string utc_text(zelvo_platform::UtcTime at) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(at));
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

std::string_view task_name(PeriodicTask task) {
    return task == PeriodicTask::Performance ? "performance" : "package";
}

}  // namespace

ServiceWatch::ServiceWatch(const zelvo_platform::service_manager::Notifier& notifier,
                           const zelvo_platform::MonotonicClock& clock,
                           zelvo_platform::UtcClock wall_clock)
    : notifier_(notifier), clock_(clock), wall_clock_(std::move(wall_clock)) {
    error_listener_watch.store(this);
    zelvo_platform::log::set_error_listener(forward_error);
}

ServiceWatch::~ServiceWatch() {
    zelvo_platform::log::set_error_listener(nullptr);
    error_listener_watch.store(nullptr);
    watchdog_ = {};     // stops and joins the watchdog thread
    ready_retry_ = {};  // and the one that tells of readiness
}

void ServiceWatch::ready(const StartupStage& first) {
    {
        std::lock_guard guard(lock_);
        stage_ = first;
        stage_began_ = clock_.now();
    }
    if (auto sent = send_ready(); !sent) {
        // A manager whose queue is full, or that is not listening yet, hears
        // it a little later: until then the start is not done, and a lost
        // message would fail it at the start timeout.
        ZELVO_LOG(Warn, kLogTarget,
                  "Cannot tell the service manager yet that the agent is ready (" +
                      sent.error().display() + "); trying again for up to " +
                      std::to_string(kReadyRetryLimit.count()) + " s");
        ready_retry_ = zelvo_platform::log::start_thread(
            [this](std::stop_token stop) { ready_retry_loop(std::move(stop)); });
    }
    if (notifier_.watchdog_interval()) {
        watchdog_ = zelvo_platform::log::start_thread(
            [this](std::stop_token stop) { watchdog_loop(std::move(stop)); });
    }
}

std::expected<void, zelvo_platform::IoError> ServiceWatch::send_ready() const {
    return notifier_.notify("READY=1\n" +
                            zelvo_platform::service_manager::status_message(status()));
}

void ServiceWatch::ready_retry_loop(std::stop_token stop) {
    const auto deadline = clock_.now() + kReadyRetryLimit;
    auto step = kReadyRetryFirstStep;
    while (clock_.now() < deadline) {
        if (!clock_.sleep_until(std::min(clock_.now() + step, deadline), stop)) {
            return;
        }
        if (send_ready()) {
            ZELVO_LOG(Info, kLogTarget, "Told the service manager that the agent is ready");
            return;
        }
        step = std::min(step * 2, kReadyRetryLongestStep);
    }
    ZELVO_LOG(Error, kLogTarget,
              "Could not tell the service manager that the agent is ready within " +
                  std::to_string(kReadyRetryLimit.count()) + " s");
}

void ServiceWatch::startup_stage(const StartupStage& stage) {
    {
        std::lock_guard guard(lock_);
        stage_ = stage;
        stage_began_ = clock_.now();
    }
    send_status();
}

void ServiceWatch::cycle_ended(PeriodicTask task) {
    std::lock_guard guard(lock_);
    if (rule_) {
        rule_->cycle_ended(task, clock_.now());
    }
}

void ServiceWatch::submitted(SubmissionKind kind) {
    {
        std::lock_guard guard(lock_);
        last_submission_[endpoint_of(kind)] = wall_clock_();
    }
    send_status();
}

void ServiceWatch::inventory_known(std::size_t packages) {
    {
        std::lock_guard guard(lock_);
        inventory_ = packages;
    }
    send_status();
}

void ServiceWatch::records_waiting(std::size_t records) {
    {
        std::lock_guard guard(lock_);
        records_waiting_ = records;
    }
    send_status();
}

void ServiceWatch::error_logged(std::string_view message) {
    {
        std::lock_guard guard(lock_);
        // Cut between characters: the manager drops a status that is not
        // valid UTF-8.
        last_error_ = std::string(zelvo_platform::utf8_prefix(message, kStatusErrorLength));
        if (message.size() > kStatusErrorLength) {
            last_error_ += "...";
        }
    }
    send_status();
}

void ServiceWatch::started() {
    {
        std::lock_guard guard(lock_);
        rule_.emplace(clock_.now(),
                      ProgressRule::TaskBound{kPerformancePeriod, kPerformanceCycleLimit},
                      ProgressRule::TaskBound{kPackagePeriod, kPackageCycleLimit});
        stage_.reset();
    }
    send_status();
}

std::string ServiceWatch::status() const {
    std::lock_guard guard(lock_);
    if (stage_) {
        return last_error_.empty() ? stage_->doing : stage_->doing + "; last error: " + last_error_;
    }
    std::string line = "last submissions (UTC):";
    for (std::size_t index = 0; index < last_submission_.size(); ++index) {
        line += index == 0 ? " " : ", ";
        line += kEndpointNames[index];
        if (const auto& at = last_submission_[index]) {
            line += " " + utc_text(*at);
        } else {
            line += " never";
        }
    }
    line += "; inventory: ";
    line += inventory_ ? std::to_string(*inventory_) + " packages" : std::string("not submitted");
    line += "; waiting performance records: " + std::to_string(records_waiting_);
    line += "; last error: ";
    line += last_error_.empty() ? std::string("none") : last_error_;
    return line;
}

void ServiceWatch::send_status() {
    // Nothing to do about a manager that cannot be reached; the next status
    // tries again.
    static_cast<void>(notifier_.notify(zelvo_platform::service_manager::status_message(status())));
}

std::optional<std::string> ServiceWatch::stuck_reason(
    zelvo_platform::MonotonicClock::time_point now) const {
    const auto whole_seconds = [](std::chrono::nanoseconds span) {
        return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(span).count()) +
               " s";
    };
    if (stage_) {
        const auto spent = now - stage_began_;
        if (spent <= stage_->limit) {
            return std::nullopt;
        }
        return "Start-up has been " + stage_->doing + " for " + whole_seconds(spent) +
               ", past its limit of " + whole_seconds(stage_->limit);
    }
    if (!rule_) {
        return std::nullopt;
    }
    const auto stuck = rule_->stuck_task(now);
    if (!stuck) {
        return std::nullopt;
    }
    return "The " + std::string(task_name(*stuck)) + " task has not finished a cycle for " +
           whole_seconds(rule_->since_last_cycle(*stuck, now));
}

void ServiceWatch::watchdog_loop(std::stop_token stop) {
    const auto step = *notifier_.ping_interval();
    while (clock_.sleep_until(clock_.now() + step, stop)) {
        std::optional<std::string> stuck;
        {
            std::lock_guard guard(lock_);
            stuck = stuck_reason(clock_.now());
        }
        if (!stuck) {
            stuck_reported_ = false;
            static_cast<void>(notifier_.notify("WATCHDOG=1"));
            continue;
        }
        if (!stuck_reported_) {
            stuck_reported_ = true;
            ZELVO_LOG(Error, kLogTarget,
                      *stuck + "; the service manager's watchdog is no longer fed");
        }
    }
}

}  // namespace zelvo_system_stats
