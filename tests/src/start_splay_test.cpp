#include "start_splay.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace std::chrono_literals;
using namespace zelvo_system_stats;

TEST(StartSplay, WholeSecondsInRangeAreTakenEverythingElseIsNamed) {
    const struct {
        const char* name;
        std::optional<std::string> value;
        std::optional<long> seconds;  // nothing: refused
    } cases[] = {
        {"unset", std::nullopt, 0},
        {"zero", "0", 0},
        {"five minutes", "300", 300},
        {"leading zeros", "0060", 60},
        {"the largest", "86400", 86400},
        {"over a day", "86401", std::nullopt},
        {"empty", "", std::nullopt},
        {"a unit", "300s", std::nullopt},
        {"a sign", "+300", std::nullopt},
        {"negative", "-1", std::nullopt},
        {"a fraction", "1.5", std::nullopt},
        {"a space", " 300", std::nullopt},
        {"too large for any integer", "99999999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        auto splay = start_splay_from(c.value);
        ASSERT_EQ(splay.has_value(), c.seconds.has_value()) << c.name;
        if (splay) {
            EXPECT_EQ(splay->count(), *c.seconds) << c.name;
        } else {
            EXPECT_NE(splay.error().display().find("ZELVO_START_SPLAY"), std::string::npos)
                << c.name;
            EXPECT_NE(splay.error().diagnostic().find("ZELVO_START_SPLAY"), std::string::npos)
                << c.name;
        }
    }
}

// The value may come from a `.env` line meant for something else: the
// report quotes it only when it is a short attempt at a number, and gives
// the length of anything else.
TEST(StartSplay, TheReportQuotesOnlyAShortAttemptAtANumber) {
    const struct {
        const char* name;
        std::string value;
        const char* shown;
    } cases[] = {
        {"a unit", "300s", "\"300s\""},
        {"negative", "-1", "\"-1\""},
        {"a fraction and a unit", "1.5 h", "\"1.5 h\""},
        {"empty", "", "the empty text"},
        {"a word", "hunter2hunter2", "a text of 14 bytes (not shown)"},
        {"a number then a line of text", "5\n" + std::string(100, 'x'),
         "a text of 102 bytes (not shown)"},
        {"a number too long to be one", std::string(21, '1'), "a text of 21 bytes (not shown)"},
        {"a key file's first line", "-----BEGIN PRIVATE KEY-----",
         "a text of 27 bytes (not shown)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto splay = start_splay_from(c.value);
        ASSERT_FALSE(splay);
        EXPECT_EQ(splay.error().display(),
                  std::string("ZELVO_START_SPLAY must be a whole number of seconds from 0 to "
                              "86400, not ") +
                      c.shown);
        const std::string diagnostic = splay.error().diagnostic();
        EXPECT_NE(diagnostic.find(std::string("value: ") + c.shown), std::string::npos)
            << diagnostic;
    }
}

TEST(StartSplay, TheWaitStaysBelowTheBound) {
    const struct {
        std::chrono::seconds bound;
        std::uint64_t random;
        std::chrono::milliseconds wait;
    } cases[] = {
        {0s, 12345, 0ms},
        {1s, 0, 0ms},
        {1s, 999, 999ms},
        {1s, 1000, 0ms},
        {300s, std::numeric_limits<std::uint64_t>::max(), 51615ms},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(splay_wait(c.bound, c.random), c.wait) << c.bound.count() << " " << c.random;
    }
}

}  // namespace
