// What service mode tells whoever watches the agent (the service manager,
// through service_watch.hpp): that its own configuration is loaded (it is
// ready), each stage of the start-up road, each finished cycle, each
// submission that went through, the size of the known inventory, and that
// start-up is done. The road and the tasks know nothing of who listens.
//
// Also the rule that decides whether the periodic work is making progress:
// each task must have finished a cycle within its period plus the longest
// time one of its cycles may take. Every step of a cycle has a limit of its
// own, so a healthy task never breaks the rule, however slow its peers; a
// task stuck in a step without end does.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/monotonic_clock.hpp"
#include "submission_kind.hpp"

namespace zelvo_system_stats {

enum class PeriodicTask { Performance, Package };

// What start-up is doing, as the status line says it, and the longest time
// it may take: every stage of the road has a limit of its own, so a healthy
// start-up never stays in a stage past it, however slow the network.
struct StartupStage {
    std::string doing;  // "getting a token"
    std::chrono::milliseconds limit;
};

// The stages of the start-up road. The limits come from the limits of the
// stage's requests or command (step_limits.hpp: on the slowest link), plus
// a margin for reading files and signing; the road's table
// (startup_road.hpp) shows each from its step on.
//
// The start splay: "waiting 123 s (start splay)", the wait in whole
// seconds rounded up; the wait itself plus the margin.
StartupStage start_splay_stage(std::chrono::milliseconds wait);
// "discovering the provider at https://id.example.org": discovery's two
// requests.
StartupStage discovery_stage(std::string_view issuer_url);
// "getting a token": reading the key when it is not read yet, signing an
// assertion and a token request.
StartupStage token_stage();
// "looking up the statistics service": the directory.
StartupStage directory_stage();
// "listing packages": the listing command.
StartupStage listing_stage();
// "submitting the package inventory": one submission.
StartupStage inventory_stage();
// "submitting the hardware properties": a token request and a submission.
StartupStage specs_stage();

inline constexpr std::chrono::seconds kStartupStageMargin{10};

class ServiceProgress {
  public:
    virtual ~ServiceProgress() = default;
    // The agent's own configuration is loaded and checked, as far as
    // start-up can before its first request (the key is read only once the
    // provider answered): the service is ready. Start-up goes on with
    // `first` (the start splay, or discovery).
    virtual void ready(const StartupStage& first) = 0;
    // Start-up goes on with `stage`.
    virtual void startup_stage(const StartupStage& stage) = 0;
    // A cycle of `task` has ended (well or not).
    virtual void cycle_ended(PeriodicTask task) = 0;
    // A submission reached the statistics service.
    virtual void submitted(SubmissionKind kind) = 0;
    // The inventory the service knows now holds `packages` packages.
    virtual void inventory_known(std::size_t packages) = 0;
    // Start-up is done: both tasks run and the first submissions were made.
    virtual void started() = 0;
    // `records` performance records wait in the outbox for the service.
    virtual void records_waiting(std::size_t records) { static_cast<void>(records); }

    // A listener that ignores everything.
    static ServiceProgress& none();
};

// The longest time one cycle may take, from the limits of its steps
// (step_limits.hpp; service_cycles.cpp asserts that they fit): performance:
// reading /proc and /sys, the catch-up budget, a token request and a
// submission; package: the listing, a token request and a submission. Each
// with a margin for signing and the collectors' reads. The requests' limits
// are their longest, on the slowest link.
inline constexpr std::chrono::seconds kPerformanceCycleLimit{300};
inline constexpr std::chrono::seconds kPackageCycleLimit{300};

// The progress rule, on a monotonic clock. Thread-safe: tasks report, the
// watchdog asks.
class ProgressRule {
  public:
    struct TaskBound {
        std::chrono::seconds period;
        std::chrono::seconds cycle_limit;
    };

    // Both tasks count as having ended a cycle at `start`.
    ProgressRule(zelvo_platform::MonotonicClock::time_point start, TaskBound performance,
                 TaskBound package);

    void cycle_ended(PeriodicTask task, zelvo_platform::MonotonicClock::time_point at);

    // True while every task's last cycle ended no longer than its period
    // plus its cycle limit before `now`.
    bool making_progress(zelvo_platform::MonotonicClock::time_point now) const {
        return !stuck_task(now).has_value();
    }
    // The first task that breaks the rule at `now`, if any.
    std::optional<PeriodicTask> stuck_task(zelvo_platform::MonotonicClock::time_point now) const;
    // How long ago `task` last ended a cycle.
    std::chrono::nanoseconds since_last_cycle(PeriodicTask task,
                                              zelvo_platform::MonotonicClock::time_point now) const;

  private:
    struct TaskState {
        TaskBound bound;
        zelvo_platform::MonotonicClock::time_point last_end;
    };
    mutable std::mutex lock_;
    std::array<TaskState, 2> tasks_;
};

}  // namespace zelvo_system_stats
