#include "cli.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "support/test_support.hpp"

namespace {

using namespace zelvo_system_stats;

// The version of debian/changelog's first entry, the version's one home,
// without the suffix a suite's package build adds ("~deb12u1").
std::string changelog_version() {
    const std::string text =
        zelvo_test::read_file(zelvo_test::fixture("../../debian/changelog").lexically_normal());
    const std::size_t open = text.find('(');
    const std::size_t close = text.find(')');
    if (open == std::string::npos || close == std::string::npos || close > text.find('\n'))
        return "(no version in the first line of debian/changelog)";
    const std::string version = text.substr(open + 1, close - open - 1);
    return std::regex_replace(version, std::regex("~deb[0-9]+u[0-9]+$"), "");
}

std::expected<Cli, CliExit> parse(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/local/bin/zelvo-system-stats");
    return parse_cli(args);
}

TEST(Cli, FeaturesAreSplitAndAppendedInOrder) {
    auto cli = parse({"--demo", "--features", "specs,xyz", "--features=packages"});
    ASSERT_TRUE(cli.has_value());
    EXPECT_TRUE(cli->demo);
    ASSERT_TRUE(cli->features.has_value());
    EXPECT_EQ(*cli->features, (std::vector<std::string>{"specs", "xyz", "packages"}));
    EXPECT_EQ(validate_features(*cli->features), (std::set<std::string>{"specs", "packages"}));
}

TEST(Cli, FeatureNamesAreCaseSensitive) {
    EXPECT_TRUE(validate_features({"SPECS", "Performance", " packages"}).empty());
}

TEST(Cli, NoArgumentsMeansServiceModeWithoutFeatures) {
    auto cli = parse({});
    ASSERT_TRUE(cli.has_value());
    EXPECT_FALSE(cli->demo);
    EXPECT_FALSE(cli->check);
    EXPECT_FALSE(cli->features.has_value());
    EXPECT_TRUE(parse({"--check"})->check);
}

TEST(Cli, ParseErrorsNameTheProblemWithUsageAndHint) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* problem;
    } cases[] = {
        {"value joined to --demo", {"--demo=yes"}, "'--demo'"},
        {"unknown option", {"--bogus"}, "'--bogus'"},
        {"features without value", {"--demo", "--features"}, "'--features <FEATURES>'"},
        {"option in the value's place", {"--features", "--demo"}, "'--features <FEATURES>'"},
        {"positional argument", {"demo"}, "'demo'"},
        {"unknown short option", {"-x"}, "'-x'"},
        {"--check with --demo", {"--check", "--demo"}, "'--check' cannot be used with '--demo'"},
        {"--demo with --check", {"--demo", "--features", "specs", "--check"}, "'--check'"},
        {"value joined to --check", {"--check=yes"}, "'--check'"},
    };
    for (const auto& c : cases) {
        auto result = parse(c.args);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error().kind, CliExit::Kind::InvalidArguments) << c.name;
        EXPECT_NE(result.error().text.find(c.problem), std::string::npos) << c.name;
        EXPECT_NE(result.error().text.find("Usage: zelvo-system-stats [OPTIONS]\n"),
                  std::string::npos)
            << c.name;
        EXPECT_NE(result.error().text.find("--help"), std::string::npos) << c.name;
    }
}

// The program itself: what a user sees on the terminal, and the statuses.
TEST(CliProgram, HelpVersionAndErrors) {
    zelvo_test::TempDir dir;
    std::filesystem::path renamed = dir.path() / "stats-agent";
    std::filesystem::copy_file(zelvo_test::agent_binary(), renamed);

    auto help = zelvo_test::run({.args = {renamed.string(), "--help"}});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out,
              "Usage: stats-agent [OPTIONS]\n"
              "\n"
              "Options:\n"
              "      --demo                 Run in demo mode - collect and display stats without "
              "submitting\n"
              "      --features <FEATURES>  Select specific features to display (specs, "
              "performance, packages)\n"
              "      --check                Check what stands between this device and its first "
              "submission, submitting nothing\n"
              "  -h, --help                 Print help\n"
              "  -V, --version              Print version\n");

    auto version = zelvo_test::run({.args = {renamed.string(), "-V"}});
    EXPECT_EQ(version.exit_status, 0);
    EXPECT_EQ(version.out, "zelvo-system-stats " + changelog_version() + "\n");

    // A parse error runs nothing else: no demo banner, no configuration.
    auto bad = zelvo_test::run({.args = {renamed.string(), "--demo", "--features"}});
    EXPECT_EQ(bad.exit_status, 2);
    EXPECT_EQ(bad.out, "");
    EXPECT_NE(bad.err.find("Usage: stats-agent [OPTIONS]"), std::string::npos);
}

}  // namespace
