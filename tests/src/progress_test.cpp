#include "progress.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stop_token>

#include "schedule.hpp"
#include "service.hpp"
#include "service_cycles.hpp"
#include "startup_steps.hpp"
#include "support/fake_clock.hpp"

namespace {

using namespace std::chrono_literals;
using namespace zelvo_system_stats;
using zelvo_test::FakeClock;

constexpr auto kHorizon = 4h;

// Runs one periodic task on the fake clock until the horizon, its cycles
// taking `took(n)` for cycle n (nothing: the cycle never ends). The other
// task is healthy throughout. The rule is asked every second, as a watchdog
// would; gives when it first said the work is stuck, in seconds from the
// start.
std::optional<long> first_stuck_second(
    PeriodicTask task, const std::function<std::optional<std::chrono::seconds>(int)>& took) {
    FakeClock clock;
    ProgressRule rule(clock.now(), {kPerformancePeriod, kPerformanceCycleLimit},
                      {kPackagePeriod, kPackageCycleLimit});
    const PeriodicTask other =
        task == PeriodicTask::Package ? PeriodicTask::Performance : PeriodicTask::Package;
    std::optional<long> stuck_at;
    auto check = [&] {
        rule.cycle_ended(other, clock.now());
        if (!stuck_at && !rule.making_progress(clock.now())) {
            stuck_at = clock.seconds_since_start();
        }
    };
    std::stop_source stop;
    int cycle = 0;
    const auto period = task == PeriodicTask::Package ? kPackagePeriod : kPerformancePeriod;
    run_periodic_task(
        clock, period, "test: ",
        [&] {
            check();
            const std::optional<std::chrono::seconds> duration = took(cycle++);
            for (auto spent = 0s; !duration || spent < *duration; spent += 1s) {
                clock.advance(1s);
                check();
                if (clock.now() - clock.start >= kHorizon) {
                    break;
                }
            }
            if (clock.now() - clock.start >= kHorizon) {
                stop.request_stop();
            }
        },
        stop.get_token(), [&] { rule.cycle_ended(task, clock.now()); });
    return stuck_at;
}

TEST(ProgressRule, SlowButBoundedCyclesKeepTheWatchdogFedAStuckOneStopsIt) {
    const auto never = std::optional<std::chrono::seconds>{};
    const struct {
        const char* name;
        PeriodicTask task;
        std::function<std::optional<std::chrono::seconds>(int)> took;
        std::optional<long> stuck_at;
    } cases[] = {
        {"package cycles of a few seconds", PeriodicTask::Package,
         [](int) { return std::optional(2s); }, std::nullopt},
        {"every package cycle as long as allowed", PeriodicTask::Package,
         [](int) { return std::optional(kPackageCycleLimit); }, std::nullopt},
        {"performance cycles as long as allowed, then caught up", PeriodicTask::Performance,
         [](int) { return std::optional(kPerformanceCycleLimit); }, std::nullopt},
        {"one package cycle at the limit between quick ones", PeriodicTask::Package,
         [](int n) { return std::optional(n == 3 ? kPackageCycleLimit : 1s); }, std::nullopt},
        // Cycles 0 to 2 end at 1, 61 and 121 s; the fourth starts at 180
        // and never ends: stuck once 60 s and the 300-s cycle limit have
        // passed since 121.
        {"a package cycle that never ends", PeriodicTask::Package,
         [&](int n) { return n == 3 ? never : std::optional(1s); }, 121 + 60 + 300 + 1},
        {"the first performance cycle never ends", PeriodicTask::Performance,
         [&](int) { return never; }, 300 + 300 + 1},
        {"a package cycle just over the limit, after the tick was missed", PeriodicTask::Package,
         [](int n) { return std::optional(n == 1 ? kPackageCycleLimit + 61s : 0s); },
         0 + 60 + 300 + 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(first_stuck_second(c.task, c.took), c.stuck_at) << c.name;
    }
}

TEST(ProgressRule, TellsWhichTaskIsStuckAndRecoversWhenItEndsACycle) {
    const auto start = std::chrono::steady_clock::time_point{};
    ProgressRule rule(start, {300s, 60s}, {60s, 180s});
    EXPECT_EQ(rule.stuck_task(start + 240s), std::nullopt);
    EXPECT_EQ(rule.stuck_task(start + 241s), PeriodicTask::Package);
    rule.cycle_ended(PeriodicTask::Package, start + 241s);
    EXPECT_EQ(rule.stuck_task(start + 360s), std::nullopt);
    EXPECT_EQ(rule.stuck_task(start + 361s), PeriodicTask::Performance);
    // A report from the past does not move the last cycle back.
    rule.cycle_ended(PeriodicTask::Package, start + 10s);
    EXPECT_EQ(rule.since_last_cycle(PeriodicTask::Package, start + 300s), 59s);
}

TEST(StartupStage, SaysWhatStartUpDoesAndHowLongItMayTake) {
    const struct {
        const char* name;
        StartupStage stage;
        const char* doing;
        std::chrono::milliseconds limit;
    } cases[] = {
        {"a splay in whole seconds", start_splay_stage(95s), "waiting 95 s (start splay)", 105s},
        {"a splay rounded up", start_splay_stage(94'001ms), "waiting 95 s (start splay)",
         104'001ms},
        {"a splay under a second", start_splay_stage(400ms), "waiting 1 s (start splay)", 10'400ms},
        // Two requests of 30 s on a fast link, 90 s each on the slowest.
        {"discovery: two requests", discovery_stage("https://id.example.org"),
         "discovering the provider at https://id.example.org", 190s},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.stage.doing, c.doing) << c.name;
        EXPECT_EQ(c.stage.limit, c.limit) << c.name;
    }
}

}  // namespace
