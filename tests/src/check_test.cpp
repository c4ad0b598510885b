#include "check.hpp"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

using namespace zelvo_system_stats;

TEST(CheckLine, VerdictStepAndTextInColumnsWithTheHintUnderTheText) {
    EXPECT_EQ(
        format_check_line({Verdict::Ok, "discovery", "https://id.example/ (0.21 s)", ""}, false),
        "ok    discovery      https://id.example/ (0.21 s)\n");
    EXPECT_EQ(format_check_line(
                  {Verdict::Fail, "stats service", "no connection", "check the firewall"}, false),
              "FAIL  stats service  no connection\n"
              "                     check the firewall\n");
    // A step name longer than its column still leaves a space before the text.
    EXPECT_EQ(format_check_line({Verdict::Skip, "a-very-long-step", "waits for key", ""}, false),
              "skip  a-very-long-step waits for key\n");
}

TEST(CheckLine, ColourOnlyOnTheVerdictWordAndTheColumnsStay) {
    EXPECT_EQ(format_check_line({Verdict::Warn, "clock", "7,200 s ahead", "fix it"}, true),
              "\x1b[33mWARN\x1b[0m  clock          7,200 s ahead\n"
              "                     fix it\n");
    EXPECT_EQ(format_check_line({Verdict::Fail, "key", "x", ""}, true),
              "\x1b[31mFAIL\x1b[0m  key            x\n");
}

TEST(CheckReport, ASkipNamesTheFirstNeededStepThatDidNotPass) {
    CheckReport report;
    report.add({Verdict::Ok, "identity", "", ""});
    report.add({Verdict::Warn, "key", "", ""});
    report.add({Verdict::Fail, "discovery", "", ""});
    EXPECT_EQ(report.blocked_by({"identity", "key"}), std::nullopt) << "a WARN passes";
    EXPECT_EQ(report.blocked_by({"key", "discovery"}), "discovery");
    report.add(CheckReport::skipped("token", "discovery"));
    EXPECT_EQ(report.lines().back().text, "waits for discovery");
    // A skipped step blocks the steps after it in turn, named by itself.
    EXPECT_EQ(report.blocked_by({"token"}), "token");
    EXPECT_EQ(report.blocked_by({"never-ran"}), "never-ran");
}

TEST(CheckReport, PassesUnlessAStepFailed) {
    const struct {
        const char* name;
        std::vector<Verdict> verdicts;
        bool passed;
    } cases[] = {
        {"all ok", {Verdict::Ok, Verdict::Ok}, true},
        {"a warning", {Verdict::Ok, Verdict::Warn}, true},
        {"a failure", {Verdict::Warn, Verdict::Fail, Verdict::Skip}, false},
        {"nothing", {}, true},
    };
    for (const auto& c : cases) {
        CheckReport report;
        for (Verdict verdict : c.verdicts)
            report.add({verdict, "step", "", ""});
        EXPECT_EQ(report.passed(), c.passed) << c.name;
    }
}

// Colour only on a terminal, and never with NO_COLOR set (whatever TERM says).
TEST(CheckColour, OnATerminalWithoutNoColorOnly) {
    int controller = -1;
    int terminal = -1;
    ASSERT_EQ(::openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
    std::FILE* tty = ::fdopen(terminal, "w");
    ASSERT_NE(tty, nullptr);
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    std::FILE* pipe = ::fdopen(pipe_ends[1], "w");
    ASSERT_NE(pipe, nullptr);

    using zelvo_platform::Environment;
    EXPECT_TRUE(check_colour(tty, Environment::from_map({})));
    EXPECT_FALSE(check_colour(tty, Environment::from_map({{"NO_COLOR", "1"}})));
    EXPECT_FALSE(check_colour(pipe, Environment::from_map({{"TERM", "xterm-256color"}})));

    std::fclose(pipe);
    ::close(pipe_ends[0]);
    std::fclose(tty);
    ::close(controller);
}

}  // namespace
