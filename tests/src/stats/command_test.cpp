#include "src/stats/command.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "support/test_support.hpp"

namespace zelvo_system_stats {
namespace {

using zelvo_test::TempDir;

// The value of a "Name:\t<hex>" line of a /proc/<pid>/status text.
unsigned long long status_mask(const std::string& status, const std::string& name) {
    std::size_t at = status.find(name + ":\t");
    if (at == std::string::npos) {
        ADD_FAILURE() << "no " << name << " in " << status;
        return ~0ull;
    }
    return std::stoull(status.substr(at + name.size() + 2), nullptr, 16);
}

TEST(CommandSearch, UsesTheGivenSearchPathOnly) {
    TempDir dir;
    dir.write("first/tool", "#!/bin/sh\necho first\n", true);
    dir.write("second/tool", "#!/bin/sh\necho second\n", true);
    dir.write("denied/tool", "#!/bin/sh\necho denied\n");  // not executable
    std::filesystem::create_directories(dir.path() / "folder/tool");
    std::string first = (dir.path() / "first").string();
    std::string second = (dir.path() / "second").string();
    std::string denied = (dir.path() / "denied").string();
    std::string folder = (dir.path() / "folder").string();
    std::string empty = (dir.path() / "missing").string();

    struct Case {
        const char* name;
        std::string program;
        std::string search_path;
        std::string found;  // empty: an error with `error` is expected
        int error;
    };
    const Case cases[] = {
        {"first folder that holds it", "tool", second + ":" + first, second + "/tool", 0},
        {"not executable is passed over", "tool", denied + ":" + first, first + "/tool", 0},
        {"a folder of that name is passed over", "tool", folder + ":" + first, first + "/tool", 0},
        {"only a file that may not run", "tool", denied, "", EACCES},
        {"nowhere", "tool", empty, "", ENOENT},
        // sh is on the test's own PATH but not on the given one.
        {"process PATH is not consulted", "sh", empty + ":" + first, "", ENOENT},
        {"a name with a slash is taken as it is", second + "/tool", empty, second + "/tool", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = find_program(c.program, c.search_path);
        if (c.found.empty()) {
            ASSERT_FALSE(found.has_value()) << *found;
            EXPECT_EQ(found.error().code(), c.error) << found.error().display();
        } else {
            ASSERT_TRUE(found.has_value()) << found.error().display();
            EXPECT_EQ(*found, c.found);
        }
    }
}

TEST(CommandRun, CapturesBothStreamsAndHowItEnded) {
    TempDir dir;
    dir.write("bin/ok", "#!/bin/sh\nprintf 'out %s|' \"$@\"\nprintf 'err\\n' >&2\n", true);
    dir.write("bin/fails", "#!/bin/sh\necho partial\nexit 100\n", true);
    dir.write("bin/killed", "#!/bin/sh\necho before\nkill -KILL $$\necho after\n", true);
    std::string search_path = (dir.path() / "bin").string();

    auto ok = run_command("ok", {"a b", "c"}, search_path);
    ASSERT_TRUE(ok.has_value()) << ok.error().display();
    EXPECT_EQ(ok->out, "out a b|out c|");
    EXPECT_EQ(ok->err, "err\n");
    EXPECT_EQ(ok->status, (ExitStatus{false, 0}));

    auto fails = run_command("fails", {}, search_path);
    ASSERT_TRUE(fails.has_value());
    EXPECT_EQ(fails->out, "partial\n");
    EXPECT_EQ(fails->status, (ExitStatus{false, 100}));
    EXPECT_FALSE(fails->status.success());

    auto killed = run_command("killed", {}, search_path);
    ASSERT_TRUE(killed.has_value());
    EXPECT_EQ(killed->out, "before\n");
    EXPECT_EQ(killed->status, (ExitStatus{true, SIGKILL}));
}

TEST(CommandRun, ProgramThatCannotStartGivesTheSystemError) {
    TempDir dir;
    dir.write("bin/noexec", "not a program at all\n", true);  // no #! line, not ELF
    std::string search_path = (dir.path() / "bin").string();

    auto missing = run_command("absent", {}, search_path);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code(), ENOENT);
    EXPECT_EQ(missing.error().kind(), "NotFound");

    auto noexec = run_command("noexec", {}, search_path);
    ASSERT_FALSE(noexec.has_value());
    EXPECT_EQ(noexec.error().code(), ENOEXEC);
}

TEST(CommandRun, ChildStartsWithNullInputDefaultSigpipeAndNoBlockedSignals) {
    // The agent ignores SIGPIPE in demo mode and its threads may block signals.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    sigaction(SIGPIPE, &ignore, &previous);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigset_t previous_mask;
    pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask);

    // The system's own programs, started directly: what they see is what the
    // runner gave them.
    auto input = run_command("readlink", {"/proc/self/fd/0"}, "/usr/bin:/bin");
    auto status = run_command("cat", {"/proc/self/status"}, "/usr/bin:/bin");

    pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    sigaction(SIGPIPE, &previous, nullptr);

    ASSERT_TRUE(input.has_value()) << input.error().display();
    EXPECT_EQ(input->out, "/dev/null\n");
    ASSERT_TRUE(status.has_value()) << status.error().display();
    EXPECT_EQ(status_mask(status->out, "SigIgn") & (1ull << (SIGPIPE - 1)), 0u);
    EXPECT_EQ(status_mask(status->out, "SigBlk"), 0u);
}

TEST(CommandRun, LargeOutputOnBothStreamsDoesNotDeadlock) {
    TempDir dir;
    // 1 MiB on standard error before anything on standard output, then 2 MiB
    // on standard output: a reader of one stream at a time would block.
    dir.write("bin/noisy",
              "#!/bin/sh\nhead -c 1048576 /dev/zero | tr '\\0' e >&2\n"
              "head -c 2097152 /dev/zero | tr '\\0' o\n",
              true);
    auto noisy = run_command("noisy", {}, (dir.path() / "bin").string());
    ASSERT_TRUE(noisy.has_value()) << noisy.error().display();
    EXPECT_EQ(noisy->err, std::string(1048576, 'e'));
    EXPECT_EQ(noisy->out, std::string(2097152, 'o'));
}

}  // namespace
}  // namespace zelvo_system_stats
