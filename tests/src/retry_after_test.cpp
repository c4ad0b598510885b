/*
 * Checks how long to leave a peer alone after an error. retry_after_wait turns an error's status
 * and Retry-After text into an optional wait, and PeerPause tracks a deadline and tells what is
 * left of it. Both take the current time as an argument, so nothing here sleeps and the results
 * are fixed.
 */
#include "retry_after.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;
using zelvo_platform::http::Error;
using zelvo_system_stats::kLongestRetryAfter;
using zelvo_system_stats::PeerPause;
using zelvo_system_stats::retry_after_wait;

// 2024-03-07 09:05:03 UTC
constexpr std::chrono::sys_seconds kNow{std::chrono::seconds{1709802303}};

Error answered(int status, std::string retry_after) {
    return Error::status_code("https://stats.example/v1", status)
        .with_retry_after(std::move(retry_after));
}

TEST(RetryAfter, OnlyA429Or503WithAReadableHeaderAsksToWaitAndNeverPastAnHour) {
    const struct {
        const char* name;
        Error error;
        // An empty optional means no wait was asked for; 0s means the header was read and its wait
        // is already over. The comparison below keeps the two apart.
        std::optional<std::chrono::seconds> wait;
    } cases[] = {
        {"seconds", answered(503, "120"), 120s},
        {"no wait", answered(429, "0"), 0s},
        {"an HTTP date ahead", answered(429, "Thu, 07 Mar 2024 09:10:03 GMT"), 300s},
        {"an HTTP date past", answered(503, "Thu, 07 Mar 2024 09:00:03 GMT"), 0s},
        {"more than an hour is an hour", answered(503, "86400"), kLongestRetryAfter},
        {"a number too large to read is an hour", answered(503, "99999999999999999999999"),
         kLongestRetryAfter},
        {"a date a year ahead is an hour", answered(503, "Fri, 07 Mar 2025 09:05:03 GMT"),
         kLongestRetryAfter},
        {"no header", answered(503, ""), std::nullopt},
        {"neither seconds nor a date", answered(503, "soon"), std::nullopt},
        {"a negative number", answered(503, "-5"), std::nullopt},
        {"seconds with a fraction", answered(503, "1.5"), std::nullopt},
        {"another status", answered(500, "120"), std::nullopt},
        {"not an answer", Error::request("https://stats.example/v1", "connection refused"),
         std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(retry_after_wait(c.error, kNow), c.wait) << c.name;
    }
}

TEST(RetryAfter, APauseKeepsItsLatestDeadlineAndEnds) {
    const auto start = std::chrono::steady_clock::time_point{} + 1000s;
    PeerPause pause;
    EXPECT_EQ(pause.left(start), std::nullopt);
    pause.hold(start, 120s);
    pause.hold(start + 10s, 30s);  // ends earlier: the longer pause stays
    EXPECT_EQ(pause.left(start + 60s), 60s);
    // Only 500 ms remain, and they count as a whole second: rounding down would give 0s while the
    // pause still runs.
    EXPECT_EQ(pause.left(start + 119'500ms), 1s);
    // The deadline itself is already outside the pause.
    EXPECT_EQ(pause.left(start + 120s), std::nullopt);
    // A hold of no length ends the instant it starts, so it gives no pause.
    pause.hold(start + 200s, 0s);
    EXPECT_EQ(pause.left(start + 200s), std::nullopt);
}

}  // namespace
