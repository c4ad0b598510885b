#include "src/dotenv.hpp"

#include <gtest/gtest.h>

#include <map>

#include "support/test_support.hpp"

namespace {

using namespace zelvo_system_stats;

// An environment in a map, so cases never touch the process environment.
struct MapEnvironment {
    std::map<std::string, std::string> values;

    Environment view() {
        return Environment{
            [this](const std::string& name) -> std::optional<std::string> {
                auto it = values.find(name);
                if (it == values.end()) {
                    return std::nullopt;
                }
                return it->second;
            },
            [this](const std::string& name, const std::string& value) { values[name] = value; },
        };
    }
};

TEST(Dotenv, SyntaxCases) {
    const struct {
        const char* name;
        std::string content;
        std::map<std::string, std::string> before;
        std::map<std::string, std::string> after;
    } cases[] = {
        {"plain assignment", "A=1\n", {}, {{"A", "1"}}},
        {"export prefix and comments",
         "# note\n\nexport A=1 # trailing\n  B = two words  \n",
         {},
         {{"A", "1"}, {"B", "two words"}}},
        {"single quotes are literal",
         "A='$HOME \\n'\n",
         {{"HOME", "/root"}},
         {{"HOME", "/root"}, {"A", "$HOME \\n"}}},
        {"double quotes take escapes", "A=\"x\\ty\\n\\\"z\\\"\"\n", {}, {{"A", "x\ty\n\"z\""}}},
        {"quoted value over several lines",
         "A=\"one\ntwo\"\nB='three\nfour'\n",
         {},
         {{"A", "one\ntwo"}, {"B", "three\nfour"}}},
        {"reference from the environment first",
         "X=file\nA=$X-${X}\n",
         {{"X", "env"}},
         {{"X", "env"}, {"A", "env-env"}}},
        {"reference from an earlier line",
         "BASE=/srv\nA=\"${BASE}/key.pem\"\n",
         {},
         {{"BASE", "/srv"}, {"A", "/srv/key.pem"}}},
        {"unknown reference is empty", "A=[$NOPE]\n", {}, {{"A", "[]"}}},
        {"variable already set keeps its value",
         "DEVICE_CONFIG_PATH=/file\n",
         {{"DEVICE_CONFIG_PATH", "/env"}},
         {{"DEVICE_CONFIG_PATH", "/env"}}},
        {"byte-order mark ignored",
         "\xEF\xBB\xBF"
         "A=1\n",
         {},
         {{"A", "1"}}},
        {"carriage returns", "A=1\r\nB=\"2\"\r\n", {}, {{"A", "1"}, {"B", "2"}}},
        {"stops at the first bad line", "A=1\nnot an assignment\nB=2\n", {}, {{"A", "1"}}},
        {"unterminated quote stops loading", "A=1\nB=\"open\nC=3\n", {}, {{"A", "1"}}},
        {"empty value", "A=\n", {}, {{"A", ""}}},
    };
    for (const auto& c : cases) {
        MapEnvironment env{c.before};
        apply_dotenv_text(c.content, env.view());
        EXPECT_EQ(env.values, c.after) << c.name;
    }
}

TEST(Dotenv, FoundTwoFoldersUpAndNotAFolderNamedDotenv) {
    zelvo_test::TempDir dir;
    dir.write(".env", "DEVICE_CONFIG_PATH=/from/dotenv\n");
    std::filesystem::create_directories(dir.path() / "a/b/.env");  // not a regular file
    auto found = find_dotenv(dir.path() / "a/b");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, dir.path() / ".env");
}

// The program applies the file found above its working directory, and an
// already set variable wins (seen through the configuration error it reports).
TEST(DotenvProgram, AppliedBeforeServiceModeUnlessAlreadySet) {
    zelvo_test::TempDir dir;
    dir.write(".env", "DEVICE_CONFIG_PATH=" + (dir.path() / "from-dotenv.yml").string() + "\n");
    std::filesystem::create_directories(dir.path() / "a/b");

    auto from_file =
        zelvo_test::run({.args = {zelvo_test::agent_binary()}, .cwd = dir.path() / "a/b"});
    EXPECT_EQ(from_file.exit_status, 101);
    EXPECT_NE(from_file.err.find("from-dotenv.yml"), std::string::npos) << from_file.err;

    auto from_env = zelvo_test::run({.args = {zelvo_test::agent_binary()},
                                     .env = {{"DEVICE_CONFIG_PATH", "/nonexistent/env.yml"}},
                                     .cwd = dir.path() / "a/b"});
    EXPECT_EQ(from_env.exit_status, 101);
    EXPECT_EQ(from_env.err.find("from-dotenv.yml"), std::string::npos) << from_env.err;
}

}  // namespace
