#include "src/schedule.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::chrono_literals;
using zelvo_system_stats::PeriodicSchedule;

// A clock that only moves when told to: sleeping jumps to the deadline.
class FakeClock final : public zelvo_platform::MonotonicClock {
  public:
    time_point now() const override { return now_; }
    void sleep_until(time_point deadline) const override {
        if (deadline > now_) {
            now_ = deadline;
        }
    }
    void advance(std::chrono::seconds by) { now_ += by; }
    long seconds_since_start() const {
        return static_cast<long>(
            std::chrono::duration_cast<std::chrono::seconds>(now_ - start).count());
    }

    const time_point start{};

  private:
    mutable time_point now_{};
};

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

}  // namespace
