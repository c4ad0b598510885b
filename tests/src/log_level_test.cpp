/*
 * Checks that loglevel_from_text accepts a level name in any case and falls back to Info for an
 * unset, empty or unknown value.
 */
#include "log_level.hpp"

#include <gtest/gtest.h>

namespace {

using zelvo_platform::log::LevelFilter;
using zelvo_system_stats::loglevel_from_text;

TEST(LogLevel, NamesInAnyCaseElseInfo) {
    // "trace" and "off" count as unknown here. The last value shows that one stray byte after a
    // valid name spoils the match.
    const struct {
        std::optional<std::string_view> value;
        LevelFilter expected;
    } cases[] = {
        {"debug", LevelFilter::Debug},    {"DEBUG", LevelFilter::Debug},
        {"Warn", LevelFilter::Warn},      {"error", LevelFilter::Error},
        {"info", LevelFilter::Info},      {"trace", LevelFilter::Info},
        {"off", LevelFilter::Info},       {"", LevelFilter::Info},
        {"verbose", LevelFilter::Info},   {std::nullopt, LevelFilter::Info},
        {"debug\xff", LevelFilter::Info},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(loglevel_from_text(c.value), c.expected) << (c.value ? *c.value : "<unset>");
    }
}

}  // namespace
