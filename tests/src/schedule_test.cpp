#include "schedule.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <stop_token>
#include <vector>

#include "support/fake_clock.hpp"

namespace {

using namespace std::chrono_literals;
using zelvo_system_stats::PeriodicSchedule;
using zelvo_test::FakeClock;

// When each cycle starts, for cycles that take the given durations.
std::vector<long> cycle_starts(std::chrono::seconds period,
                               const std::vector<std::chrono::seconds>& took) {
    FakeClock clock;
    PeriodicSchedule schedule(clock, period);
    std::vector<long> starts;
    for (auto duration : took) {
        schedule.wait_for_next_tick();
        starts.push_back(clock.seconds_since_start());
        clock.advance(duration);
    }
    return starts;
}

TEST(PeriodicSchedule, FirstTickAtOnceThenOnTheGrid) {
    EXPECT_EQ(cycle_starts(60s, {1s, 5s, 59s, 0s}), (std::vector<long>{0, 60, 120, 180}));
}

TEST(PeriodicSchedule, OverrunIsCaughtUpThenBackOnTheGrid) {
    // A first cycle of 700 s: the ticks due at 300 and 600 run at once, one
    // after the other; the next one waits for 900.
    EXPECT_EQ(cycle_starts(300s, {700s, 10s, 10s, 1s, 1s}),
              (std::vector<long>{0, 700, 710, 900, 1200}));
}

TEST(PeriodicSchedule, SlowCyclesDoNotShiftTheGrid) {
    EXPECT_EQ(cycle_starts(60s, {59s, 59s, 59s}), (std::vector<long>{0, 60, 120}));
}

TEST(PeriodicSchedule, AStopEndsTheWaitAndTheTickStaysDue) {
    FakeClock clock;
    PeriodicSchedule schedule(clock, 60s);
    ASSERT_TRUE(schedule.wait_for_next_tick());
    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(schedule.wait_for_next_tick(stop.get_token()));
    EXPECT_EQ(clock.seconds_since_start(), 0);
    // Even a tick already due is not given once a stop is requested.
    clock.advance(60s);
    EXPECT_FALSE(schedule.wait_for_next_tick(stop.get_token()));
    EXPECT_TRUE(schedule.wait_for_next_tick());
    EXPECT_TRUE(schedule.wait_for_next_tick());
    EXPECT_EQ(clock.seconds_since_start(), 120);
}

// A long run of cycles of random length, seeded so that a failure repeats:
// every tick starts on its grid time when the cycle before it ended in time,
// else the moment that cycle ends. So a missed tick is made up at once and
// only once (never skipped, never run twice), and no error adds up over a
// million ticks.
TEST(PeriodicSchedule, MillionRandomCyclesNeverLeaveTheGrid) {
    using std::chrono::nanoseconds;
    constexpr std::int64_t kTicks = 1'000'000;
    constexpr std::chrono::seconds kPeriod = 60s;
    std::mt19937_64 random(20261215);
    // An odd starting reading, as a steady clock has after some uptime.
    FakeClock clock(FakeClock::time_point(nanoseconds(123'456'789'012'345)));
    PeriodicSchedule schedule(clock, kPeriod);

    // Mostly cycles well inside the period; some of exactly whole periods
    // (the tick falls due the instant the cycle ends); some overrunning by
    // up to four periods, which leaves ticks to make up.
    std::discrete_distribution<int> kind({80, 5, 15});
    std::uniform_int_distribution<std::int64_t> within(0, nanoseconds(kPeriod).count() - 1);
    std::uniform_int_distribution<std::int64_t> whole_periods(0, 3);
    std::uniform_int_distribution<std::int64_t> overrun(nanoseconds(kPeriod).count(),
                                                        4 * nanoseconds(kPeriod).count());

    auto previous_end = clock.now();
    std::int64_t made_up = 0;
    for (std::int64_t tick = 0; tick < kTicks; ++tick) {
        schedule.wait_for_next_tick();
        const auto grid = clock.start + kPeriod * tick;
        const auto expected = std::max(grid, previous_end);
        ASSERT_EQ((clock.now() - clock.start).count(), (expected - clock.start).count())
            << "tick " << tick;
        if (previous_end > grid)
            ++made_up;

        nanoseconds took{};
        switch (kind(random)) {
            case 0:
                took = nanoseconds(within(random));
                break;
            case 1:
                took = kPeriod * whole_periods(random);
                break;
            default:
                took = nanoseconds(overrun(random));
        }
        clock.advance(took);
        previous_end = clock.now();
    }
    // Both paths were taken many times.
    EXPECT_GT(made_up, kTicks / 10);
    EXPECT_LT(made_up, kTicks - kTicks / 10);
}

}  // namespace
