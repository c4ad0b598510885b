#include "platform/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using namespace zelvo_platform::log;

constexpr std::uint32_t kAt091502 = 9 * 3600 + 15 * 60 + 2;

TEST(LogLine, LayoutPerLevelWithAndWithoutColour) {
    const struct {
        const char* name;
        Level level;
        bool colour;
        const char* expected;
    } cases[] = {
        {"error plain", Level::Error, false, "09:15:02 [ERROR] Failed to get installed packages\n"},
        {"error coloured", Level::Error, true,
         "09:15:02 \x1b[0m\x1b[31m[ERROR] \x1b[0mFailed to get installed packages\n"},
        {"warn is one character shorter", Level::Warn, false,
         "09:15:02 [WARN] Failed to get installed packages\n"},
        {"info coloured blue", Level::Info, true,
         "09:15:02 \x1b[0m\x1b[34m[INFO] \x1b[0mFailed to get installed packages\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_line(c.level, "zelvo_system_stats", "Failed to get installed packages", 1,
                              std::nullopt, kAt091502, c.colour),
                  c.expected)
            << c.name;
    }
}

TEST(LogLine, DebugAndTraceCarryThreadTargetAndLocation) {
    EXPECT_EQ(format_line(Level::Debug, "zelvo_system_stats", "No package changes detected", 3,
                          std::nullopt, kAt091502, false),
              "09:15:02 [DEBUG] (3) zelvo_system_stats: No package changes detected\n");
    EXPECT_EQ(format_line(Level::Debug, "zelvo_system_stats", "No package changes detected", 3,
                          std::nullopt, kAt091502, true),
              "09:15:02 \x1b[0m\x1b[36m[DEBUG] \x1b[0m(3) zelvo_system_stats: No package changes "
              "detected\n");
    EXPECT_EQ(format_line(Level::Trace, "zelvo_oidc", "m", 2, std::nullopt, 0, false),
              "00:00:00 [TRACE] (2) zelvo_oidc: [<unknown>] m\n");
    auto here = std::source_location::current();
    std::string traced = format_line(Level::Trace, "t", "m", 1, here, 86399, false);
    EXPECT_EQ(traced, "23:59:59 [TRACE] (1) t: [" + std::string(here.file_name()) + ":" +
                          std::to_string(here.line()) + "] m\n");
}

// The journal reads a priority at the start of every line, and ends a line
// at a NUL as at a line break: each line of a message gets its prefix, and
// NUL and CR are written as text.
TEST(JournalLines, EveryLineCarriesThePriorityAndNoRawNulOrCr) {
    using namespace std::string_literals;
    const struct {
        const char* name;
        Level level;
        std::string text;
        std::string expected;
    } cases[] = {
        {"one line", Level::Info, "09:15:02 [INFO] up\n", "<6>09:15:02 [INFO] up\n"},
        {"a message of three lines", Level::Error, "09:15:02 [ERROR] failed:\nfirst\nsecond\n",
         "<3>09:15:02 [ERROR] failed:\n<3>first\n<3>second\n"},
        {"a debug dump stays at debug", Level::Debug, "dump:\n  a: 1\n", "<7>dump:\n<7>  a: 1\n"},
        {"an empty line inside", Level::Warn, "a\n\nb\n", "<4>a\n<4>\n<4>b\n"},
        {"NUL and CR from a peer", Level::Error, "apt: E: bad\0<2>x\r\n"s,
         "<3>apt: E: bad\\0<2>x\\r\n"},
        {"CR at the end of a line of its own", Level::Error, "a\r\nb\r\n", "<3>a\\r\n<3>b\\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(journal_lines(c.level, c.text), c.expected) << c.name;
    }
}

std::atomic<bool> listener_entered{false};
std::atomic<bool> listener_released{false};

void slow_listener(std::string_view) {
    listener_entered = true;
    listener_entered.notify_all();
    listener_released.wait(false);
}

// The error listener runs outside the lock on the streams: while it takes
// its time (a status sent to a manager that reads nothing), other threads'
// lines are still written. In a child process with the logger installed,
// which an alarm ends should a line wait for the listener after all.
TEST(LogErrorListener, RunsOutsideTheStreamsLock) {
    EXPECT_EXIT(
        {
            ::alarm(20);
            if (std::freopen("/dev/null", "w", stdout) == nullptr) {
                std::_Exit(3);
            }
            install({.filter = LevelFilter::Info});
            set_error_listener(slow_listener);
            std::thread first([] { write(Level::Error, "test", "held by the listener"); });
            listener_entered.wait(false);
            write(Level::Info, "test", "written while the listener runs");
            listener_released = true;
            listener_released.notify_all();
            first.join();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "held by the listener");
}

}  // namespace
