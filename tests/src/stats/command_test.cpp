#include "stats/command.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "settings.hpp"
#include "support/http_server.hpp"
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

using namespace std::chrono_literals;

// The environment the tests' commands run with.
const std::vector<std::string> kPathOnly = {"PATH=/usr/bin:/bin"};

// Whether process `pid` still runs (a zombie has ended).
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::size_t after_name = text.rfind(')');
    return after_name != std::string::npos && after_name + 2 < text.size() &&
           text[after_name + 2] != 'Z';
}

// Whether process `pid` ends within a few seconds: a killed process is gone
// once the kernel has delivered SIGKILL, which happens after kill() returns.
bool ends_soon(pid_t pid) {
    for (int i = 0; i < 500 && running(pid); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    return !running(pid);
}

// The process number a fake program wrote to `file`.
pid_t written_pid(const std::filesystem::path& file) {
    return static_cast<pid_t>(std::stol(zelvo_test::read_file(file)));
}

// Makes `folder` the working folder while it lives.
class WorkingFolder {
  public:
    explicit WorkingFolder(const std::filesystem::path& folder)
        : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(folder);
    }
    ~WorkingFolder() { std::filesystem::current_path(previous_); }
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

  private:
    std::filesystem::path previous_;
};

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

// The README and the manual page name the variables a listing command
// gets: the same as the allow-list.
TEST(ListingEnvironment, TheDocumentsNameTheVariablesTheCommandsGet) {
    const std::filesystem::path root = std::filesystem::path(ZELVO_FIXTURES_DIR) / "../..";
    std::set<std::string> allowed(std::begin(kListingVariables), std::end(kListingVariables));
    allowed.insert(std::string(kListingVariablePrefix) + "*");
    const struct {
        const char* document;
        std::regex passage;  // the list, in its first group
        std::regex name;     // one name, in its first group
    } cases[] = {
        {"README.md", std::regex(R"(of the agent's environment only ([^(]*)\()"),
         std::regex(R"(`([A-Z_*]+)`)")},
        {"packaging/zelvo-system-stats.8",
         std::regex(R"(Of the agent's environment the command gets only\n((?:.*\n)*?)\.PP)"),
         std::regex(R"(^\.BR? ([A-Z_*]+))", std::regex::multiline)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        const std::string text = zelvo_test::read_file(root / c.document);
        std::smatch passage;
        ASSERT_TRUE(std::regex_search(text, passage, c.passage));
        const std::string list = passage[1].str();
        std::set<std::string> named;
        for (auto it = std::sregex_iterator(list.begin(), list.end(), c.name);
             it != std::sregex_iterator(); ++it) {
            named.insert((*it)[1].str());
        }
        EXPECT_EQ(named, allowed);
    }
}

// For a process running as root an empty or relative entry would run
// whatever the working folder holds: such entries are skipped.
TEST(CommandSearch, EmptyAndRelativeEntriesAreSkipped) {
    TempDir dir;
    std::filesystem::path marker = dir.path() / "ran";
    const std::string script = "#!/bin/sh\ntouch '" + marker.string() + "'\n";
    dir.write("apt", script, true);
    dir.write("bin/apt", script, true);
    dir.write("trusted/apt", "#!/bin/sh\necho trusted\n", true);
    std::string trusted = (dir.path() / "trusted").string();
    WorkingFolder in_dir(dir.path());

    for (std::string search_path : {"", ":", ".", "bin", "./bin", "bin:", "::bin:."}) {
        SCOPED_TRACE("search path \"" + search_path + "\"");
        auto found = find_program("apt", search_path);
        ASSERT_FALSE(found.has_value()) << *found;
        EXPECT_EQ(found.error().code(), ENOENT);
        auto run = run_command("apt", {}, search_path, kPathOnly);
        EXPECT_FALSE(run.has_value());
        EXPECT_FALSE(std::filesystem::exists(marker));
    }
    auto run = run_command("apt", {}, ":bin:.:" + trusted, kPathOnly);
    ASSERT_TRUE(run.has_value()) << run.error().display();
    EXPECT_EQ(run->out, "trusted\n");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(CommandRun, CapturesBothStreamsAndHowItEnded) {
    TempDir dir;
    dir.write("bin/ok", "#!/bin/sh\nprintf 'out %s|' \"$@\"\nprintf 'err\\n' >&2\n", true);
    dir.write("bin/fails", "#!/bin/sh\necho partial\nexit 100\n", true);
    dir.write("bin/killed", "#!/bin/sh\necho before\nkill -KILL $$\necho after\n", true);
    std::string search_path = (dir.path() / "bin").string();

    auto ok = run_command("ok", {"a b", "c"}, search_path, kPathOnly);
    ASSERT_TRUE(ok.has_value()) << ok.error().display();
    EXPECT_EQ(ok->out, "out a b|out c|");
    EXPECT_EQ(ok->err, "err\n");
    EXPECT_EQ(ok->status, (ExitStatus{false, 0}));

    auto fails = run_command("fails", {}, search_path, kPathOnly);
    ASSERT_TRUE(fails.has_value());
    EXPECT_EQ(fails->out, "partial\n");
    EXPECT_EQ(fails->status, (ExitStatus{false, 100}));
    EXPECT_FALSE(fails->status.success());

    auto killed = run_command("killed", {}, search_path, kPathOnly);
    ASSERT_TRUE(killed.has_value());
    EXPECT_EQ(killed->out, "before\n");
    EXPECT_EQ(killed->status, (ExitStatus{true, SIGKILL}));
}

TEST(CommandRun, ProgramThatCannotStartGivesTheSystemError) {
    TempDir dir;
    dir.write("bin/noexec", "not a program at all\n", true);  // no #! line, not ELF
    std::string search_path = (dir.path() / "bin").string();

    auto missing = run_command("absent", {}, search_path, kPathOnly);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code(), ENOENT);
    EXPECT_EQ(missing.error().kind(), zelvo_platform::IoKind::NotFound);

    if (ZELVO_EMULATED) {
        GTEST_SKIP() << "under qemu-user, posix_spawn's vfork runs as a fork, so the child's "
                        "failed exec does not reach the parent";
    }
    auto noexec = run_command("noexec", {}, search_path, kPathOnly);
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
    auto input = run_command("readlink", {"/proc/self/fd/0"}, "/usr/bin:/bin", kPathOnly);
    auto status = run_command("cat", {"/proc/self/status"}, "/usr/bin:/bin", kPathOnly);

    pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    sigaction(SIGPIPE, &previous, nullptr);

    ASSERT_TRUE(input.has_value()) << input.error().display();
    EXPECT_EQ(input->out, "/dev/null\n");
    ASSERT_TRUE(status.has_value()) << status.error().display();
    EXPECT_EQ(status_mask(status->out, "SigIgn") & (1ull << (SIGPIPE - 1)), 0u);
    EXPECT_EQ(status_mask(status->out, "SigBlk"), 0u);
}

// A listing may start while a request is in flight: the child must not get
// the request's socket (opened without close-on-exec), nor a disposition the
// agent was started with.
TEST(CommandRun, ChildGetsNoDescriptorOrIgnoredSignalOfTheAgent) {
    int sockets[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
    const int high = ::dup2(sockets[0], 200);
    ASSERT_EQ(high, 200);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous_usr2 {};
    struct sigaction previous_hup {};
    sigaction(SIGUSR2, &ignore, &previous_usr2);
    sigaction(SIGHUP, &ignore, &previous_hup);

    const std::string check = "for fd in " + std::to_string(sockets[0]) + " " +
                              std::to_string(sockets[1]) +
                              " 200; do [ -e /proc/$$/fd/$fd ] && echo \"$fd open\"; done; true";
    auto descriptors = run_command("sh", {"-c", check}, "/usr/bin:/bin", kPathOnly);
    auto status = run_command("cat", {"/proc/self/status"}, "/usr/bin:/bin", kPathOnly);

    sigaction(SIGHUP, &previous_hup, nullptr);
    sigaction(SIGUSR2, &previous_usr2, nullptr);
    ::close(sockets[0]);
    ::close(sockets[1]);
    ::close(high);

    ASSERT_TRUE(descriptors.has_value()) << descriptors.error().display();
    EXPECT_EQ(descriptors->out, "");
    ASSERT_TRUE(status.has_value()) << status.error().display();
    // Signals 1 to 31; the C library's own two real-time signals (32 and 33)
    // are its business.
    EXPECT_EQ(status_mask(status->out, "SigIgn") & 0x7fffffffull, 0u);
}

// The child gets the listing environment only: the proxy variables may hold
// a password in their URL, and a variable that loads code or configuration
// (LD_PRELOAD, APT_CONFIG) would choose what a program running as root does.
TEST(CommandRun, ChildGetsOnlyTheListingEnvironment) {
    zelvo_platform::Environment::Variables env;
    const char* proxies[] = {"http_proxy",  "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                             "Https_Proxy", "all_proxy",  "ALL_PROXY",   "no_proxy",
                             "NO_PROXY",    "ftp_proxy"};
    for (const char* name : proxies) {
        env[name] = "http://user:secret@proxy.example:3128";
    }
    // Not a library: the loader says so and the program runs all the same.
    env["LD_PRELOAD"] = "/nonexistent/preloaded.so";
    env["APT_CONFIG"] = "/nonexistent/apt.conf";
    env["OPENSSL_CONF"] = "/nonexistent/openssl.cnf";
    env["ZELVO_NOT_KEPT"] = "any other name";
    env["LANG"] = "C.UTF-8";
    env["LC_ALL"] = "C.UTF-8";
    env["HOME"] = "/root/home";
    env["DPKG_ADMINDIR"] = "/var/lib/dpkg-elsewhere";
    env["GUIX_LOCPATH"] = "/run/current-system/locale";

    env["PATH"] = "/usr/bin:/bin";
    // The child's environment is the one given, never the process's own.
    zelvo_test::ScopedEnv process;
    process.set("LANGUAGE", "from-the-process");
    auto listed =
        run_command("env", {}, "/usr/bin:/bin",
                    read_settings(zelvo_platform::Environment::from_map(env)).listing_environment);
    ASSERT_TRUE(listed.has_value()) << listed.error().display();
    const std::string lines = "\n" + listed->out;
    EXPECT_EQ(lines.find("secret"), std::string::npos) << lines;
    for (const char* name : proxies) {
        EXPECT_EQ(lines.find(std::string("\n") + name + "="), std::string::npos) << name;
    }
    for (const char* name :
         {"LD_PRELOAD", "APT_CONFIG", "OPENSSL_CONF", "ZELVO_NOT_KEPT", "LANGUAGE"}) {
        EXPECT_EQ(lines.find(std::string("\n") + name + "="), std::string::npos) << name;
    }
    for (const char* kept :
         {"\nLANG=C.UTF-8\n", "\nLC_ALL=C.UTF-8\n", "\nHOME=/root/home\n",
          "\nDPKG_ADMINDIR=/var/lib/dpkg-elsewhere\n",
          "\nGUIX_LOCPATH=/run/current-system/locale\n", "\nPATH=/usr/bin:/bin\n"}) {
        EXPECT_NE(lines.find(kept), std::string::npos) << kept << lines;
    }
}

TEST(CommandRun, LargeOutputOnBothStreamsDoesNotDeadlock) {
    TempDir dir;
    // 1 MiB on standard error before anything on standard output, then 2 MiB
    // on standard output: a reader of one stream at a time would block.
    dir.write("bin/noisy",
              "#!/bin/sh\nhead -c 1048576 /dev/zero | tr '\\0' e >&2\n"
              "head -c 2097152 /dev/zero | tr '\\0' o\n",
              true);
    auto noisy = run_command("noisy", {}, (dir.path() / "bin").string(), kPathOnly);
    ASSERT_TRUE(noisy.has_value()) << noisy.error().display();
    EXPECT_EQ(noisy->err, std::string(1048576, 'e'));
    EXPECT_EQ(noisy->out, std::string(2097152, 'o'));
}

// A program still running when its time is up is killed with everything it
// started, reaped, and named in the error; also when it has closed its
// output first, so that only its end can be waited for.
TEST(CommandRunLimits, ProgramPastItsTimeIsKilledWithItsGroup) {
    struct Case {
        const char* name;
        std::string script;  // writes its background child's number to $1
    };
    const Case cases[] = {
        {"keeps its output open", "sleep 60 &\necho $! > \"$1\"\necho started\nexec sleep 60\n"},
        {"closes its output first",
         "exec >/dev/null 2>&1\nsleep 60 &\necho $! > \"$1\"\nexec sleep 60\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.write("bin/slow", "#!/bin/sh\n" + c.script, true);
        std::filesystem::path pid_file = dir.path() / "background.pid";

        auto run = run_command("slow", {pid_file.string()}, (dir.path() / "bin").string(),
                               kPathOnly, {.time_limit = 1s});
        ASSERT_FALSE(run.has_value()) << run->out;
        EXPECT_EQ(run.error().kind(), zelvo_platform::IoKind::TimedOut);
        EXPECT_EQ(run.error().display(), "slow " + pid_file.string() + " timed out after 1 s");
        // The program itself was reaped: this process has no child left.
        int status = 0;
        EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
        EXPECT_TRUE(ends_soon(written_pid(pid_file)));
    }
}

TEST(CommandRunLimits, OutputLimitCoversBothStreams) {
    struct Case {
        const char* name;
        std::string script;
        bool fits;
    };
    const Case cases[] = {
        {"exactly the limit", "head -c 1048576 /dev/zero\n", true},
        {"one byte more, on standard error",
         "head -c 524288 /dev/zero\nhead -c 524289 /dev/zero >&2\n", false},
        {"without end", "yes\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.write("bin/noisy", "#!/bin/sh\n" + c.script, true);
        auto run = run_command("noisy", {"--all"}, (dir.path() / "bin").string(), kPathOnly,
                               {.time_limit = 30s, .output_limit = 1024 * 1024});
        if (c.fits) {
            ASSERT_TRUE(run.has_value()) << run.error().display();
            EXPECT_EQ(run->out.size(), 1024u * 1024u);
        } else {
            ASSERT_FALSE(run.has_value());
            EXPECT_EQ(run.error().kind(), zelvo_platform::IoKind::OutputTooLarge);
            EXPECT_EQ(run.error().display(), "noisy --all printed more than 1 MiB");
        }
    }
}

// Something the program started that keeps its output open does not hold
// the call: after a short grace it is killed, and the program's own output
// comes back.
TEST(CommandRunLimits, OutputHeldOpenAfterTheProgramEnded) {
    TempDir dir;
    dir.write("bin/leaves",
              "#!/bin/sh\n(sleep 30; echo late) &\necho $! > \"$1\"\necho early\nexit 3\n", true);
    std::filesystem::path pid_file = dir.path() / "background.pid";

    auto run = run_command("leaves", {pid_file.string()}, (dir.path() / "bin").string(), kPathOnly,
                           {.time_limit = 60s, .grace_after_exit = 100ms});
    ASSERT_TRUE(run.has_value()) << run.error().display();
    EXPECT_EQ(run->out, "early\n");
    EXPECT_EQ(run->status, (ExitStatus{false, 3}));
    EXPECT_TRUE(ends_soon(written_pid(pid_file)));
}

}  // namespace
}  // namespace zelvo_system_stats
