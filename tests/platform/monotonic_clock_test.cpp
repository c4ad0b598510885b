#include "platform/monotonic_clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

namespace {

using namespace std::chrono_literals;
using zelvo_platform::SteadyClock;

TEST(SteadyClock, SleepsToADeadlineThatHasPassedAtOnce) {
    const SteadyClock clock;
    const auto deadline = clock.now() - 1s;
    EXPECT_TRUE(clock.sleep_until(deadline, std::stop_token{}));
    EXPECT_TRUE(clock.sleep_until(clock.now() + 1ms, std::stop_token{}));
}

TEST(SteadyClock, ASleepEndsAtItsDeadlineAndNotBefore) {
    const SteadyClock clock;
    for (int n = 0; n < 3; ++n) {
        const auto deadline = clock.now() + 20ms;
        EXPECT_TRUE(clock.sleep_until(deadline, std::stop_token{}));
        EXPECT_GE(clock.now(), deadline);
    }
}

TEST(SteadyClock, AStopRequestEndsASleepAtOnce) {
    const SteadyClock clock;
    std::stop_source stopped_before;
    stopped_before.request_stop();
    EXPECT_FALSE(clock.sleep_until(clock.now() + 1h, stopped_before.get_token()));

    // A request from another thread wakes a sleep of an hour: the test would
    // hang without it. Whether the request comes before or during the wait,
    // the sleep ends without reaching its deadline.
    std::stop_source stop;
    bool reached = true;
    std::jthread sleeper([&] { reached = clock.sleep_until(clock.now() + 1h, stop.get_token()); });
    stop.request_stop();
    sleeper.join();
    EXPECT_FALSE(reached);
}

}  // namespace
