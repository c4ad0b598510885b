#include "dotenv.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>

#include "support/test_support.hpp"

namespace {

using namespace zelvo_system_stats;

// Cases run on an environment in a map, never on the process environment.
using zelvo_platform::Environment;
using Variables = Environment::Variables;

// The syntax and the file checks hold for any name; which names the program
// lets a file set is a test of its own (ProgramSetsOnlyItsOwnVariables).
const DotenvFilter kAnyName = [](std::string_view) { return true; };

TEST(Dotenv, SyntaxCases) {
    const struct {
        const char* name;
        std::string content;
        Variables before;
        Variables after;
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
        {"a value that is not valid text counts as unset",
         "A=file\nB=[$A]\n",
         {{"A", "K\xf6ln"}},
         {{"A", "file"}, {"B", "[file]"}}},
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
        Environment env = Environment::from_map(c.before);
        apply_dotenv_text(c.content, env, kAnyName);
        EXPECT_EQ(env.variables(), c.after) << c.name;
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

// Only a file that root or the agent's own user alone can have written is
// applied. Any other file named ".env" is ignored whole with one line, and
// the safe file in the folder above is not tried either. An entry that is
// not a regular file is passed over, never opened (opening a FIFO for
// reading would wait for a writer).
TEST(Dotenv, AppliedOnlyWhenNobodyElseCanHaveWrittenIt) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& dotenv)> make;
        std::optional<std::string> why;  // nothing: applied
    };
    auto file = [](mode_t mode, uid_t owner = 0) {
        return [mode, owner](const std::filesystem::path& dotenv) {
            std::ofstream(dotenv) << "A=1\n";
            ASSERT_EQ(chmod(dotenv.c_str(), mode), 0);
            ASSERT_EQ(chown(dotenv.c_str(), owner, 0), 0);
        };
    };
    const Case cases[] = {
        {"owned by root, 0644", file(0644), std::nullopt},
        {"owned by root, 0600", file(0600), std::nullopt},
        {"writable by group", file(0664), "writable by group"},
        {"writable by others", file(0646), "writable by others"},
        {"writable by everyone", file(0666), "writable by others"},
        {"owned by another user", file(0644, 12345), "owned by another user (uid 12345)"},
    };
    // Passed over: the file one folder up applies.
    const Case passed_over[] = {
        {"a folder",
         [](const std::filesystem::path& dotenv) { std::filesystem::create_directory(dotenv); },
         std::nullopt},
        {"a FIFO",
         [](const std::filesystem::path& dotenv) { ASSERT_EQ(mkfifo(dotenv.c_str(), 0600), 0); },
         std::nullopt},
    };
    for (const Case& c : passed_over) {
        SCOPED_TRACE(c.name);
        zelvo_test::TempDir dir;
        dir.write(".env", "B=2\n");
        std::filesystem::path work = dir.path() / "work";
        std::filesystem::create_directory(work);
        c.make(work / ".env");
        Environment env = Environment::from_map({});
        EXPECT_EQ(load_dotenv(work, env, kAnyName).ignored, std::nullopt);
        EXPECT_EQ(env.variables(), (Variables{{"B", "2"}}));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zelvo_test::TempDir dir;
        dir.write(".env", "B=2\n");  // safe, one folder up
        std::filesystem::path work = dir.path() / "work";
        std::filesystem::create_directory(work);
        c.make(work / ".env");

        Environment env = Environment::from_map({});
        std::optional<std::string> line = load_dotenv(work, env, kAnyName).ignored;
        if (c.why) {
            EXPECT_EQ(line, "ignoring " + (work / ".env").string() + ": " + *c.why);
            EXPECT_EQ(env.variables(), (Variables{}));
        } else {
            EXPECT_EQ(line, std::nullopt);
            EXPECT_EQ(env.variables(), (Variables{{"A", "1"}}));
        }
    }
}

// The program's own road, as root: a `.env` reached through a link, or in a
// folder someone else may write, is not used; of a file that is used, only
// the agent's own variables are set. Each row names what the file could
// otherwise have smuggled into a root process and its children.
TEST(Dotenv, ProgramSetsOnlyItsOwnVariablesFromAFileOnlyRootCouldWrite) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: the rows hand files and folders to another user";
    }
    constexpr uid_t kOtherUser = 65534;
    const std::string text =
        "DEVICE_CONFIG_PATH=/from/dotenv.yml\nHTTPS_PROXY=http://proxy:3128\n"
        "LD_PRELOAD=/tmp/evil.so\nAPT_CONFIG=/tmp/evil.conf\nOPENSSL_CONF=/tmp/evil.cnf\n";
    const Variables own = {{"DEVICE_CONFIG_PATH", "/from/dotenv.yml"},
                           {"HTTPS_PROXY", "http://proxy:3128"}};
    struct Case {
        const char* name;
        // Lays out `work`/.env; `elsewhere` is a root-owned folder beside it.
        std::function<void(const std::filesystem::path& work,
                           const std::filesystem::path& elsewhere)>
            make;
        Variables applied;
        std::optional<std::string> why;  // the line on standard error
    };
    const Case cases[] = {
        {"a root-owned file: only the agent's own names",
         [&](const auto& work, const auto&) { std::ofstream(work / ".env") << text; }, own,
         std::nullopt},
        {"a link to a root-owned file is passed over",
         [&](const auto& work, const auto& elsewhere) {
             std::ofstream(elsewhere / "chosen") << text;
             ASSERT_EQ(chmod((elsewhere / "chosen").c_str(), 0444), 0);
             std::filesystem::create_symlink(elsewhere / "chosen", work / ".env");
         },
         {},
         std::nullopt},
        {"a root-owned file in a folder of another user",
         [&](const auto& work, const auto&) {
             std::ofstream(work / ".env") << text;
             ASSERT_EQ(chown(work.c_str(), kOtherUser, 0), 0);
         },
         {},
         "folder owned by another user (uid 65534)"},
        {"a root-owned file in a folder its group may write",
         [&](const auto& work, const auto&) {
             std::ofstream(work / ".env") << text;
             ASSERT_EQ(chmod(work.c_str(), 0775), 0);
         },
         {},
         "folder writable by group"},
        {"a root-owned file in a folder anyone may write",
         [&](const auto& work, const auto&) {
             std::ofstream(work / ".env") << text;
             ASSERT_EQ(chmod(work.c_str(), 01777), 0);
         },
         {},
         "folder writable by others"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zelvo_test::TempDir dir;
        const std::filesystem::path work = dir.path() / "work";
        const std::filesystem::path elsewhere = dir.path() / "elsewhere";
        std::filesystem::create_directory(work);
        std::filesystem::create_directory(elsewhere);
        ASSERT_EQ(chmod(work.c_str(), 0755), 0);
        c.make(work, elsewhere);

        Environment env = Environment::from_map({});
        std::optional<std::string> line = load_dotenv(work, env).ignored;
        EXPECT_EQ(env.variables(), c.applied);
        if (c.why) {
            EXPECT_EQ(line, "ignoring " + (work / ".env").string() + ": " + *c.why);
        } else {
            EXPECT_EQ(line, std::nullopt);
        }
    }
}

// The manual page names every variable a `.env` file may set.
TEST(Dotenv, ManualPageListsTheVariablesAFileMaySet) {
    const std::string manual = zelvo_test::read_file(std::filesystem::path(ZELVO_FIXTURES_DIR) /
                                                     "../../packaging/zelvo-system-stats.8");
    const std::size_t section = manual.find("may set only these variables");
    ASSERT_NE(section, std::string::npos);
    const std::string listed = manual.substr(section, manual.find(".SH", section) - section);
    for (std::string_view name : kDotenvVariables) {
        EXPECT_NE(listed.find(name), std::string::npos) << name;
    }
}

// At most 64 KiB of the file is read: the line the limit cuts, and all after
// it, are not applied.
TEST(Dotenv, ReadsAtMostTheLimit) {
    // Comment lines that fill the file up to `size` bytes.
    auto filler = [](std::size_t size) {
        std::string text;
        while (text.size() < size) {
            std::size_t line = std::min<std::size_t>(size - text.size(), 1000);
            text += line == 1 ? std::string("\n") : "#" + std::string(line - 2, 'x') + "\n";
        }
        return text;
    };
    struct Case {
        const char* name;
        std::string content;
        Variables applied;
    };
    const std::string last = "LAST=1\n";
    const Case cases[] = {
        {"last line ends at the limit",
         "FIRST=1\n" + filler(kDotenvLimit - 8 - last.size()) + last,
         {{"FIRST", "1"}, {"LAST", "1"}}},
        {"a line across the limit",
         "FIRST=1\n" + filler(kDotenvLimit - 8 - 3) + "CUT=123456\nAFTER=1\n",
         {{"FIRST", "1"}}},
        {"a line just beyond it", "FIRST=1\n" + filler(kDotenvLimit - 8) + last, {{"FIRST", "1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zelvo_test::TempDir dir;
        dir.write(".env", c.content);
        Environment env = Environment::from_map({});
        const DotenvUse use = load_dotenv(dir.path(), env, kAnyName);
        EXPECT_EQ(use.applied, dir.path() / ".env");
        EXPECT_EQ(use.ignored, std::nullopt);
        EXPECT_EQ(env.variables(), c.applied);
    }
}

// A value may reach 64 KiB through references, not more: the line that would
// make it longer ends loading.
TEST(Dotenv, ExpandedValueLimit) {
    // Two references to a value of the environment fill the limit; a line
    // that doubles that again is too long.
    Environment env = Environment::from_map({{"HALF", std::string(kDotenvLimit / 2, 'x')}});
    EXPECT_FALSE(apply_dotenv_text("G=\"$HALF${HALF}\"\nH=\"$G$G\"\nZ=1\n", env, kAnyName));
    EXPECT_EQ(env.get("G").value_or("").size(), kDotenvLimit);
    EXPECT_EQ(env.get("H"), std::nullopt);
    EXPECT_EQ(env.get("Z"), std::nullopt);

    // A large variable of the environment counts the same.
    Environment large = Environment::from_map({{"BIG", std::string(kDotenvLimit, 'e')}});
    EXPECT_TRUE(apply_dotenv_text("A=$BIG\n", large, kAnyName));
    EXPECT_FALSE(apply_dotenv_text("B=x$BIG\nZ=1\n", large, kAnyName));
    EXPECT_EQ(large.variables().size(), 2u);  // BIG and A
}

// Literal text can take a value past the limit after its references: the
// value is refused there too, and no later reference makes it grow.
TEST(Dotenv, ExpandedValueLimitHoldsAfterLiteralText) {
    const std::string sixteen_kib(16 * 1024, 'a');
    struct Case {
        const char* name;
        std::string content;
        Variables environment;
        Variables applied;  // environment included
    };
    const Case cases[] = {
        {"literal text after references, then more references",
         zelvo_test::read_file(zelvo_test::fixture("dotenv/past-the-limit.env")),
         {},
         {{"A", sixteen_kib}}},
        {"one character past a full value",
         "B=\"${BIG}x\"\nZ=1\n",
         {{"BIG", std::string(kDotenvLimit, 'e')}},
         {{"BIG", std::string(kDotenvLimit, 'e')}}},
        {"an escape past a full value",
         "B=\"${BIG}\\n\"\nZ=1\n",
         {{"BIG", std::string(kDotenvLimit, 'e')}},
         {{"BIG", std::string(kDotenvLimit, 'e')}}},
        {"unquoted, one character past",
         "B=${BIG}x\nZ=1\n",
         {{"BIG", std::string(kDotenvLimit, 'e')}},
         {{"BIG", std::string(kDotenvLimit, 'e')}}},
        {"a full value is still taken",
         "B=${HALF}${HALF}\n",
         {{"HALF", std::string(kDotenvLimit / 2, 'h')}},
         {{"HALF", std::string(kDotenvLimit / 2, 'h')}, {"B", std::string(kDotenvLimit, 'h')}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Environment env = Environment::from_map(c.environment);
        apply_dotenv_text(c.content, env, kAnyName);
        EXPECT_TRUE(env.variables() == c.applied);
        for (const auto& [name, value] : env.variables()) {
            EXPECT_LE(value.size(), kDotenvLimit) << name;
        }
    }
}

// What the file holds once references are expanded, every name's last value
// counted (and the value the file sets it to as well, when a later line
// gives the name another), may come to 64 KiB: a file past that sets
// nothing.
TEST(Dotenv, ExpandedFileLimit) {
    const std::string half(kDotenvLimit / 2, 'h');
    const std::string quarter(kDotenvLimit / 4, 'q');
    struct Case {
        const char* name;
        std::string content;
        Variables applied;  // nothing when the file is refused
    };
    const Case cases[] = {
        {"two halves fill it", "A=" + half + "\nB=$A\n", {{"A", half}, {"B", half}}},
        {"a third copy is past it", "A=" + half + "\nB=$A\nC=x\n", {}},
        {"a name set, then given another value: both count",
         "A=" + half + "\nA=" + quarter + "\nB=" + quarter + "\n",
         {{"A", half}, {"B", quarter}}},
        {"and one byte more is past it",
         "A=" + half + "\nA=" + quarter + "\nB=" + quarter + "\nC=x\n",
         {}},
        {"a name given the same value again counts once",
         "A=" + half + "\nA=" + half + "\nB=$A\n",
         {{"A", half}, {"B", half}}},
        {"lines after one that cannot be parsed do not count",
         "A=" + half + "\nB=$A\n'\nC=$A\n",
         {{"A", half}, {"B", half}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Environment env = Environment::from_map({});
        auto applied = apply_dotenv_assignments(c.content, env, kAnyName);
        EXPECT_EQ(applied.has_value(), !c.applied.empty());
        EXPECT_TRUE(env.variables() == c.applied);
    }
}

// A file of 64 KiB that doubles a value up to the limit (D0 ... D11) and
// then names it on line after line under new names would hold hundreds of
// megabytes once expanded. The program refuses it with one line, and its
// peak memory stays small.
TEST(DotenvProgram, AFileThatExpandsPastTheLimitIsRefusedWithOneLine) {
    std::string content = "D0=" + std::string(kDotenvLimit >> 11, 'd') + "\n";
    for (int n = 1; n <= 11; ++n) {
        content += "D" + std::to_string(n) + "=$D" + std::to_string(n - 1) + "$D" +
                   std::to_string(n - 1) + "\n";
    }
    for (int n = 12; content.size() < kDotenvLimit; ++n) {
        content += "a" + std::to_string(n) + "=$D11\n";
    }
    content += "DEVICE_CONFIG_PATH=/from/dotenv.yml\n";
    zelvo_test::TempDir dir;
    const std::filesystem::path dotenv = dir.write(".env", content);

    auto result = zelvo_test::run(
        {.args = {zelvo_test::agent_binary(), "--demo", "--features", "specs"}, .cwd = dir.path()});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.err, "ignoring " + dotenv.string() +
                              ": its values come to more than 64 KiB once references are "
                              "expanded\n");
    EXPECT_LT(result.peak_memory_kib, 64 * 1024);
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

// A file others may write is not applied; the program says so in one line
// and goes on as if there were none.
TEST(DotenvProgram, UnsafeFileIgnoredWithOneLine) {
    zelvo_test::TempDir dir;
    std::filesystem::path dotenv =
        dir.write(".env", "DEVICE_CONFIG_PATH=" + (dir.path() / "from-dotenv.yml").string() + "\n");
    ASSERT_EQ(chmod(dotenv.c_str(), 0666), 0);

    auto result = zelvo_test::run({.args = {zelvo_test::agent_binary()}, .cwd = dir.path()});
    EXPECT_EQ(result.exit_status, 101);
    EXPECT_TRUE(result.err.starts_with("ignoring " + dotenv.string() + ": writable by others\n"))
        << result.err;
    EXPECT_EQ(result.err.find("from-dotenv.yml"), std::string::npos) << result.err;
}

// Seen from outside: in demo mode, below a `.env` that names LD_PRELOAD and
// APT_CONFIG, with APT_CONFIG in the agent's own environment too, the apt
// the agent starts (a stand-in that keeps its environment) sees neither,
// nor the file's proxy; the file's own name DEVICE_CONFIG_PATH is not
// passed on either.
TEST(DotenvProgram, NeitherTheFileNorTheAgentsEnvironmentReachesApt) {
    std::error_code ignored;
    if (!std::filesystem::exists("/etc/debian_version", ignored)) {
        GTEST_SKIP() << "demo mode lists packages with apt only on a Debian machine";
    }
    zelvo_test::TempDir dir;
    const std::filesystem::path seen = dir.path() / "apt-environment";
    dir.write("bin/apt", "#!/bin/sh\nenv > '" + seen.string() + "'\necho 'Listing...'\n", true);
    dir.write("work/.env",
              "LD_PRELOAD=/nonexistent/preloaded.so\nAPT_CONFIG=/from/dotenv.conf\n"
              "HTTPS_PROXY=http://user:secret@proxy:3128\nDEVICE_CONFIG_PATH=/from/dotenv.yml\n");
    ASSERT_EQ(chmod((dir.path() / "work").c_str(), 0755), 0);

    auto result =
        zelvo_test::run({.args = {zelvo_test::agent_binary(), "--demo", "--features", "packages"},
                         .env = {{"PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin"},
                                 {"APT_CONFIG", "/from/environment.conf"},
                                 {"LANG", "C.UTF-8"}},
                         .cwd = dir.path() / "work"});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    const std::string environment = "\n" + zelvo_test::read_file(seen);
    for (const char* name : {"LD_PRELOAD=", "APT_CONFIG=", "HTTPS_PROXY=", "DEVICE_CONFIG_PATH="}) {
        EXPECT_EQ(environment.find(std::string("\n") + name), std::string::npos)
            << name << environment;
    }
    EXPECT_NE(environment.find("\nLANG=C.UTF-8\n"), std::string::npos) << environment;
}

}  // namespace
