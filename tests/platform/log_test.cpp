#include "platform/log.hpp"

#include <gtest/gtest.h>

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

TEST(LogColour, AllowedWhenTermIsSetAndNotDumbAndNoColorIsNotSet) {
    using zelvo_platform::Environment;
    const struct {
        const char* name;
        Environment::Variables variables;
        bool allowed;
    } cases[] = {
        {"a terminal type", {{"TERM", "xterm-256color"}}, true},
        {"TERM unset", {}, false},
        {"TERM dumb", {{"TERM", "dumb"}}, false},
        {"TERM empty", {{"TERM", ""}}, true},
        {"TERM not UTF-8", {{"TERM", "xterm\xff"}}, true},
        {"NO_COLOR set", {{"TERM", "xterm"}, {"NO_COLOR", "1"}}, false},
        {"NO_COLOR set to the empty text", {{"TERM", "xterm"}, {"NO_COLOR", ""}}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(colour_allowed_by_env(Environment::from_map(c.variables)), c.allowed) << c.name;
    }
}

}  // namespace
