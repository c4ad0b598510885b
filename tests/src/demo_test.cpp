#include "demo.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include "support/test_support.hpp"

namespace zelvo_system_stats {
namespace {

using zelvo_test::TempDir;

enum class Packages { DebianTwo, UnknownGuix, Missing };

// A machine for the demo: the captured x86 laptop tree for the host figures
// and fake package programs in a temporary folder.
class DemoMachine {
  public:
    explicit DemoMachine(Packages packages) {
        std::string runs = (dir_.path() / "runs").string();
        switch (packages) {
            case Packages::DebianTwo:
                dir_.write("etc/debian_version", "12.11\n");
                dir_.write("bin/apt",
                           "#!/bin/sh\necho apt >> '" + runs +
                               "'\necho 'Listing...'\n"
                               "echo 'adduser/stable,now 3.134 all [installed]'\n"
                               "echo 'zlib1g/stable,now 1:1.2.13.dfsg-1 amd64 [installed]'\n",
                           true);
                break;
            case Packages::UnknownGuix:
                dir_.write(
                    "bin/guix",
                    "#!/bin/sh\necho guix >> '" + runs + "'\necho 'guix 0.1 (a text adventure)'\n",
                    true);
                break;
            case Packages::Missing:
                break;
        }
        std::filesystem::path tree = zelvo_test::fixture("stats/x86-swap");
        sources_.host = {tree / "proc", tree / "sys"};
        sources_.packages = {dir_.path() / "etc/debian_version", (dir_.path() / "bin").string()};
    }

    const DemoSources& sources() const { return sources_; }
    // Which package programs started, one line each.
    std::string runs() const { return zelvo_test::read_file(dir_.path() / "runs"); }

  private:
    TempDir dir_;
    DemoSources sources_;
};

struct Captured {
    bool written = false;
    std::string text;
};

Captured capture(const std::set<std::string>& features, const DemoSources& sources) {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    Captured captured;
    captured.written = run_demo(features, sources, out);
    std::fclose(out);
    captured.text.assign(buffer, size);
    std::free(buffer);
    return captured;
}

// The collection time changes from run to run; it is checked on its own.
std::string without_boot_time(const std::string& text, std::uint64_t& boot_time) {
    std::smatch match;
    static const std::regex line("    boot_time: ([0-9]+),\n");
    if (std::regex_search(text, match, line)) {
        boot_time = std::stoull(match[1]);
    }
    return std::regex_replace(text, line, "    boot_time: <now>,\n");
}

const std::string kBanner = "Running in demo mode - collecting system statistics...\n\n";
const std::string kSpecs =
    "System Specifications:\n"
    "Spec {\n"
    "    boot_time: <now>,\n"
    "    cpu_cores: 8,\n"
    "    cpu_freq: 2399,\n"
    "    cpu_model: \"Intel(R) Core(TM) i7-8550U CPU @ 1.80GHz\",\n"
    "    total_ram: 16777216000,\n"
    "    total_swap: 4294967296,\n"
    "}\n";
const std::string kPerformance =
    "\n"
    "Current Performance Metrics:\n"
    "Performance {\n"
    "    load_avg_user: 0.52,\n"
    "    load_avg_system: 0.58,\n"
    "    load_avg_wait: 0.59,\n"
    "    ram_usage_percent: 37.5,\n"
    "    swap_usage_percent: 25.0,\n"
    "}\n";
const std::string kPackagesTwo =
    "\n"
    "Installed Packages:\n"
    "Ok(\n"
    "    SystemPackages(\n"
    "        [\n"
    "            Package {\n"
    "                name: \"adduser\",\n"
    "                version: \"3.134\",\n"
    "                store_location: \"/var/lib/dpkg\",\n"
    "            },\n"
    "            Package {\n"
    "                name: \"zlib1g\",\n"
    "                version: \"1:1.2.13.dfsg-1\",\n"
    "                store_location: \"/var/lib/dpkg\",\n"
    "            },\n"
    "        ],\n"
    "    ),\n"
    ")\n";
const std::string kPackagesEmpty =
    "\n"
    "Installed Packages:\n"
    "Ok(\n"
    "    SystemPackages(\n"
    "        [],\n"
    "    ),\n"
    ")\n";
const std::string kPackagesMissing =
    "\n"
    "Installed Packages:\n"
    "Err(\n"
    "    Os {\n"
    "        code: 2,\n"
    "        kind: NotFound,\n"
    "        message: \"No such file or directory\",\n"
    "    },\n"
    ")\n";

TEST(Demo, SectionsInFixedOrderWithTheirLayout) {
    struct Case {
        const char* name;
        std::set<std::string> features;
        Packages packages;
        std::string expected;
        std::string runs;  // package programs started
    };
    const Case cases[] = {
        {"all three",
         {"specs", "performance", "packages"},
         Packages::DebianTwo,
         kBanner + kSpecs + kPerformance + kPackagesTwo,
         "apt\n"},
        {"packages named before specs",
         {"packages", "specs"},
         Packages::DebianTwo,
         kBanner + kSpecs + kPackagesTwo,
         "apt\n"},
        {"performance only: two empty lines before it",
         {"performance"},
         Packages::DebianTwo,
         kBanner + kPerformance,
         ""},
        {"no valid name: banner only, nothing runs",
         {"cpu", "disks"},
         Packages::DebianTwo,
         kBanner,
         ""},
        {"empty set", {}, Packages::DebianTwo, kBanner, ""},
        {"empty inventory",
         {"packages"},
         Packages::UnknownGuix,
         kBanner + kPackagesEmpty,
         "guix\n"},
        {"no marker and no guix", {"packages"}, Packages::Missing, kBanner + kPackagesMissing, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DemoMachine machine(c.packages);
        auto before = std::chrono::system_clock::now();
        Captured captured = capture(c.features, machine.sources());
        auto after = std::chrono::system_clock::now();

        EXPECT_TRUE(captured.written);
        std::uint64_t boot_time = 0;
        EXPECT_EQ(without_boot_time(captured.text, boot_time), c.expected);
        if (c.features.contains("specs")) {
            auto seconds = [](auto t) {
                return static_cast<std::uint64_t>(
                    std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
            };
            EXPECT_GE(boot_time, seconds(before));
            EXPECT_LE(boot_time, seconds(after));
        }
        EXPECT_EQ(machine.runs(), c.runs);
    }
}

TEST(Demo, FailedCommandShownAsItsDiagnosticRecord) {
    TempDir dir;
    dir.write("etc/debian_version", "12.11\n");
    dir.write("bin/apt", "#!/bin/sh\necho 'E: Could not open lock file' >&2\nexit 100\n", true);
    DemoSources sources;
    sources.packages = {dir.path() / "etc/debian_version", (dir.path() / "bin").string()};

    Captured captured = capture({"packages"}, sources);
    EXPECT_TRUE(captured.written);
    EXPECT_EQ(captured.text, kBanner +
                                 "\n"
                                 "Installed Packages:\n"
                                 "Err(\n"
                                 "    CommandFailed {\n"
                                 "        command: \"apt list --installed\",\n"
                                 "        exit_status: 100,\n"
                                 "        stderr: \"E: Could not open lock file\",\n"
                                 "    },\n"
                                 ")\n");
}

TEST(Demo, StopsAtTheFirstFailedWrite) {
    DemoMachine machine(Packages::DebianTwo);
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    bool written = run_demo({"specs", "performance", "packages"}, machine.sources(), full);
    std::fclose(full);
    EXPECT_FALSE(written);
    EXPECT_EQ(machine.runs(), "");  // the package listing never started
}

// The program itself, as `make demo` runs it.
class DemoProgram : public ::testing::Test {
  protected:
    DemoProgram() {
        // The same listing whichever package manager this machine has; only
        // the store location differs.
        bin_.write("apt",
                   "#!/bin/sh\necho Listing...\necho 'adduser/stable,now 3.134 all [installed]'\n",
                   true);
        bin_.write(
            "guix",
            "#!/bin/sh\n[ \"$1\" = --version ] && { echo 'guix (GNU Guix) 1.4.0'; exit 0; }\n"
            "printf 'adduser\\t3.134\\tout\\t/gnu/store/a-adduser\\n'\n",
            true);
    }

    zelvo_test::RunResult demo(const std::vector<std::string>& arguments) const {
        zelvo_test::RunOptions options;
        options.args = {zelvo_test::agent_binary(), "--demo"};
        options.args.insert(options.args.end(), arguments.begin(), arguments.end());
        options.env = {{"PATH", search_path()}};
        options.cwd = bin_.path();  // no .env file above a temporary folder
        return zelvo_test::run(options);
    }

    std::string search_path() const { return bin_.path().string() + ":/usr/bin:/bin"; }

    TempDir bin_;
};

// The header lines of a demo output, in order.
std::vector<std::string> headers(const std::string& out) {
    std::vector<std::string> found;
    for (const char* header :
         {"System Specifications:", "Current Performance Metrics:", "Installed Packages:"}) {
        std::size_t at = out.find(std::string("\n") + header + "\n");
        if (at != std::string::npos) {
            found.emplace_back(header);
        }
    }
    return found;
}

TEST_F(DemoProgram, SelectedSectionsInFixedOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::vector<std::string> headers;
    };
    const Case cases[] = {
        {"no --features",
         {},
         {"System Specifications:", "Current Performance Metrics:", "Installed Packages:"}},
        {"packages,specs",
         {"--features", "packages,specs"},
         {"System Specifications:", "Installed Packages:"}},
        {"performance only", {"--features", "performance"}, {"Current Performance Metrics:"}},
        {"only invalid names", {"--features", "cpu,disks"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zelvo_test::RunResult result = demo(c.arguments);
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        ASSERT_TRUE(result.out.starts_with(kBanner)) << result.out;
        EXPECT_EQ(headers(result.out), c.headers) << result.out;
        if (c.headers.empty()) {
            EXPECT_EQ(result.out, kBanner);
        }
        if (c.headers == std::vector<std::string>{"Current Performance Metrics:"}) {
            EXPECT_TRUE(result.out.starts_with(kBanner + "\nCurrent Performance Metrics:\n"
                                                         "Performance {\n    load_avg_user: "))
                << result.out;
        }
        if (!c.headers.empty() && c.headers.back() == "Installed Packages:") {
            std::size_t at = result.out.find("\nInstalled Packages:\nOk(\n    SystemPackages(\n");
            EXPECT_NE(at, std::string::npos) << result.out;
            EXPECT_NE(result.out.find("                name: \"adduser\",\n"), std::string::npos);
            EXPECT_TRUE(result.out.ends_with("        ],\n    ),\n)\n")) << result.out;
        }
    }
}

// A parent may start the agent with SIGCHLD ignored; the listing must still
// be waited for and read.
TEST_F(DemoProgram, StartedWithChildrenIgnoredStillListsThePackages) {
    zelvo_test::RunOptions options;
    options.args = {zelvo_test::agent_binary(), "--demo", "--features", "packages"};
    options.env = {{"PATH", search_path()}};
    options.cwd = bin_.path();
    options.ignored_signals = {SIGCHLD};
    const zelvo_test::RunResult result = zelvo_test::run(options);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_NE(result.out.find("\nInstalled Packages:\nOk(\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("                name: \"adduser\",\n"), std::string::npos)
        << result.out;
}

// The agent's memory holds the device key: no process of its own user may
// read it. The listing command tries to read its parent's (the agent's)
// environment, which a process that is not dumpable keeps from its own user.
// As root, whom nothing is kept from, the agent runs under another user.
TEST(DemoProgramProcess, TheAgentIsNotDumpable) {
    TempDir bin;
    ASSERT_EQ(::chmod(bin.path().c_str(), 0755), 0);
    bin.write("apt",
              "#!/bin/sh\necho Listing...\n"
              "if cat /proc/$PPID/environ >/dev/null 2>&1; then name=readable; "
              "else name=unreadable; fi\n"
              "echo \"$name/stable,now 1.0 all [installed]\"\n",
              true);
    bin.write("guix",
              "#!/bin/sh\n[ \"$1\" = --version ] && { echo 'guix (GNU Guix) 1.4.0'; exit 0; }\n"
              "if cat /proc/$PPID/environ >/dev/null 2>&1; then name=readable; "
              "else name=unreadable; fi\n"
              "printf '%s\\t1.0\\tout\\t/gnu/store/a\\n' \"$name\"\n",
              true);
    for (const char* program : {"apt", "guix"}) {
        ASSERT_EQ(::chmod((bin.path() / program).c_str(), 0755), 0);
    }
    zelvo_test::RunOptions options;
    if (::geteuid() == 0) {
        options.args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    options.args.insert(options.args.end(),
                        {zelvo_test::agent_binary(), "--demo", "--features", "packages"});
    options.env = {{"PATH", bin.path().string() + ":/usr/bin:/bin"}};
    options.cwd = bin.path();
    const zelvo_test::RunResult result = zelvo_test::run(options);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_NE(result.out.find("                name: \"unreadable\",\n"), std::string::npos)
        << result.out;
}

TEST_F(DemoProgram, OutputWithoutReaderEndsQuietlyWithStatusZero) {
    struct Case {
        const char* name;
        bool closed_descriptor;  // standard output closed, not a pipe without reader
    };
    for (const Case& c :
         {Case{"pipe whose reader has gone", false}, Case{"closed standard output", true}}) {
        SCOPED_TRACE(c.name);
        int out_pipe[2];
        ASSERT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
        ::close(out_pipe[0]);
        int err_pipe[2];
        ASSERT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (c.closed_descriptor) {
            posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
        } else {
            posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
        }
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
        posix_spawn_file_actions_addchdir_np(&actions, bin_.path().c_str());
        std::string binary = zelvo_test::agent_binary();
        std::string path = "PATH=" + search_path();
        char* argv[] = {binary.data(), const_cast<char*>("--demo"), nullptr};
        char* envp[] = {path.data(), nullptr};
        // The program starts with SIGPIPE's default action, as from a shell.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
        pid_t pid = 0;
        int spawned = posix_spawn(&pid, binary.c_str(), &actions, &attr, argv, envp);
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out_pipe[1]);
        ::close(err_pipe[1]);
        ASSERT_EQ(spawned, 0);

        std::string err;
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(err_pipe[0], buffer, sizeof buffer)) > 0) {
            err.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(err_pipe[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(err, "");
    }
}

}  // namespace
}  // namespace zelvo_system_stats
