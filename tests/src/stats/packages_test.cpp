#include "stats/packages.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "src/stats/machine_paths.hpp"
#include "support/test_support.hpp"

namespace zelvo_system_stats {
namespace {

using zelvo_test::TempDir;

Package dpkg(const std::string& name, const std::string& version) {
    return {name, version, "/var/lib/dpkg"};
}

std::string names(const SystemPackages& packages) {
    std::string text;
    for (const Package& p : packages.packages) {
        text += p.name + "=" + p.version + "@" + p.store_location + ";";
    }
    return text;
}

using zelvo_test::FakeMachine;

const char* const kAptWarning =
    "\nWARNING: apt does not have a stable CLI interface. Use with caution in scripts.\n\n";

TEST(PackagesParsers, AptList) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<Package> packages;
    };
    const Case cases[] = {
        {"apt's layout",
         "Listing...\nzlib1g/stable,now 1:1.2.13.dfsg-1 amd64 [installed,automatic]\n"
         "adduser/stable,now 3.134 all [installed]\n",
         {dpkg("zlib1g", "1:1.2.13.dfsg-1"), dpkg("adduser", "3.134")}},
        {"first line dropped whatever it holds",
         "foo/stable 1.0 amd64\nbar/stable 2.0 amd64\n",
         {dpkg("bar", "2.0")}},
        {"header only", "Listing... Done\n", {}},
        {"name without slash", "Listing...\nfoo 1.0\n", {dpkg("foo", "1.0")}},
        {"single field dropped", "Listing...\nfoo/stable\n\nbar 2\n", {dpkg("bar", "2")}},
        {"runs of white space, leading and trailing",
         "Listing...\n   foo/x \t 1.0   amd64  \n",
         {dpkg("foo", "1.0")}},
        {"architectures kept apart, duplicates kept",
         "Listing...\nlibc6/stable 2.36 amd64\nlibc6/stable 2.36 i386\n",
         {dpkg("libc6", "2.36"), dpkg("libc6", "2.36")}},
        {"CRLF line ends",
         "Listing...\r\nfoo/a 1.0 amd64\r\nbar/b 2.0 all\r\n",
         {dpkg("foo", "1.0"), dpkg("bar", "2.0")}},
        {"empty output", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_apt_list(c.text).packages, c.packages);
    }
}

TEST(PackagesParsers, GuixList) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<Package> packages;
    };
    const Case cases[] = {
        {"guix layout",
         "glibc\t2.39\tout\t/gnu/store/0123abcd-glibc-2.39\n"
         "git\t2.41.0\tsend-email\t/gnu/store/4567efgh-git-2.41.0-send-email\n",
         {{"glibc", "2.39", "/gnu/store/0123abcd-glibc-2.39"},
          {"git", "2.41.0", "/gnu/store/4567efgh-git-2.41.0-send-email"}}},
        {"version up to the first hyphen",
         "emacs\t1.2.3-0.abcdef1\tout\t/gnu/store/x\n",
         {{"emacs", "1.2.3", "/gnu/store/x"}}},
        {"fields trimmed",
         "  emacs \t 29.1 \tout\t /gnu/store/e \n",
         {{"emacs", "29.1", "/gnu/store/e"}}},
        {"no line skipped",
         "a\t1\tout\t/s/a\nb\t2\tout\t/s/b\n",
         {{"a", "1", "/s/a"}, {"b", "2", "/s/b"}}},
        {"three fields dropped", "a\t1\tout\n", {}},
        {"spaces do not separate", "a 1 out /gnu/store/a\n", {}},
        {"neighbouring tabs give empty fields", "a\t\t\t/s/a\n", {{"a", "", "/s/a"}}},
        {"fields after the fourth ignored", "a\t1\tout\t/s/a\textra\n", {{"a", "1", "/s/a"}}},
        {"CRLF line ends", "a\t1\tout\t/s/a\r\n", {{"a", "1", "/s/a"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_guix_list(c.text).packages, c.packages);
    }
}

TEST(PackagesParsers, LastStderrLine) {
    struct Case {
        const char* name;
        std::string err;
        std::string line;
    };
    std::string long_line(250, 'x');
    std::string long_utf8;
    for (int i = 0; i < 250; ++i) {
        long_utf8 += "\xc3\xa9";  // é, two bytes
    }
    std::string two_hundred_e;
    for (int i = 0; i < 200; ++i) {
        two_hundred_e += "\xc3\xa9";
    }
    const Case cases[] = {
        {"error after apt's warning",
         std::string(kAptWarning) + "E: Could not open lock file /var/lib/dpkg/lock\n\n",
         "E: Could not open lock file /var/lib/dpkg/lock"},
        {"last of several lines", "one\ntwo\n", "two"},
        {"trimmed", "  \t spaced out \r\n  \n", "spaced out"},
        {"cut at 200 characters", long_line, std::string(200, 'x')},
        {"cut at 200 characters, not bytes", long_utf8, two_hundred_e},
        {"invalid UTF-8 replaced", "bad \xff byte\n", "bad \xef\xbf\xbd byte"},
        {"only blank lines", "\n  \n\t\n", ""},
        {"nothing", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(last_stderr_line(c.err), c.line);
    }
}

TEST(PackagesErrors, DisplayAndDiagnosticForms) {
    struct Case {
        const char* name;
        PackageError error;
        std::string display;
        std::string diagnostic;
        std::string record_text;
    };
    const Case cases[] = {
        {"operating-system error, unchanged",
         PackageError(zelvo_platform::IoError::from_errno(ENOENT)),
         "No such file or directory (os error 2)",
         "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }",
         "Os {\n    code: 2,\n    kind: NotFound,\n    message: \"No such file or directory\",\n}"},
        {"exit status",
         PackageError(CommandFailure{"apt list --installed", {false, 100}, "E: \"lock\""}),
         "apt list --installed exited with status 100: E: \"lock\"",
         "CommandFailed { command: \"apt list --installed\", exit_status: 100, "
         "stderr: \"E: \\\"lock\\\"\" }",
         "CommandFailed {\n    command: \"apt list --installed\",\n    exit_status: 100,\n"
         "    stderr: \"E: \\\"lock\\\"\",\n}"},
        {"signal, no stderr",
         PackageError(CommandFailure{"guix package --list-installed", {true, SIGKILL}, ""}),
         "guix package --list-installed was killed by signal 9 (SIGKILL)",
         "CommandFailed { command: \"guix package --list-installed\", signal: 9, stderr: \"\" }",
         "CommandFailed {\n    command: \"guix package --list-installed\",\n    signal: 9,\n"
         "    stderr: \"\",\n}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.diagnostic(), c.diagnostic);
        EXPECT_EQ(c.error.to_record().pretty(), c.record_text);
    }
}

TEST(PackagesOsType, Detection) {
    struct Case {
        const char* name;
        bool marker;
        const char* guix;  // script body; nullptr: no guix program
        OsType type;
    };
    const Case cases[] = {
        {"Debian marker", true, nullptr, OsType::Debian},
        {"GNU Guix", false, "echo 'guix (GNU Guix) 1.4.0'\n", OsType::Guix},
        {"GNU Guix on standard error does not count", false, "echo 'guix (GNU Guix) 1.4.0' >&2\n",
         OsType::Unknown},
        {"a guix that is something else", false, "echo 'guix 0.1 (a text adventure)'\n",
         OsType::Unknown},
        {"case matters", false, "echo 'gnu guix'\n", OsType::Unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMachine machine;
        if (c.marker) {
            machine.debian();
        }
        if (c.guix != nullptr) {
            machine.program("guix", c.guix);
        }
        auto type = get_os_type(package_sources(machine));
        ASSERT_TRUE(type.has_value()) << type.error().display();
        EXPECT_EQ(*type, c.type);
    }
}

TEST(PackagesInventory, DebianUsesAptAndNeverStartsGuix) {
    FakeMachine machine;
    machine.debian();
    machine.recording_program("guix", "echo 'guix (GNU Guix) 1.4.0'\n");
    machine.recording_program("apt", std::string("printf '%s' '") + kAptWarning + "' >&2\n" +
                                         "echo 'Listing...'\n"
                                         "echo 'zlib1g/stable,now 1:1.2.13.dfsg-1 amd64 "
                                         "[installed,automatic]'\n");
    auto packages = get_installed_packages(package_sources(machine));
    ASSERT_TRUE(packages.has_value()) << packages.error().display();
    EXPECT_EQ(packages->packages, std::vector<Package>{dpkg("zlib1g", "1:1.2.13.dfsg-1")});
    EXPECT_EQ(machine.runs("apt"), "list --installed\n");
    EXPECT_EQ(machine.runs("guix"), "");
}

TEST(PackagesInventory, GuixDetectsThenLists) {
    FakeMachine machine;
    machine.recording_program(
        "guix",
        "if [ \"$1\" = --version ]; then echo 'guix (GNU Guix) 1.4.0'; exit 0; fi\n"
        "printf 'glibc\\t2.39\\tout\\t/gnu/store/0123abcd-glibc-2.39\\n'\n");
    auto packages = get_installed_packages(package_sources(machine));
    ASSERT_TRUE(packages.has_value()) << packages.error().display();
    EXPECT_EQ(names(*packages), "glibc=2.39@/gnu/store/0123abcd-glibc-2.39;");
    EXPECT_EQ(machine.runs("guix"), "--version\npackage --list-installed\n");
}

TEST(PackagesInventory, UnknownSystemHasAnEmptyInventory) {
    FakeMachine machine;
    machine.recording_program("guix", "echo 'guix 0.1 (a text adventure)'\n");
    auto packages = get_installed_packages(package_sources(machine));
    ASSERT_TRUE(packages.has_value()) << packages.error().display();
    EXPECT_TRUE(packages->packages.empty());
    EXPECT_EQ(machine.runs("guix"), "--version\n");
}

TEST(PackagesInventory, NeitherMarkerNorGuixIsTheSystemsError) {
    FakeMachine machine;
    auto packages = get_installed_packages(package_sources(machine));
    ASSERT_FALSE(packages.has_value());
    const zelvo_platform::IoError* error = packages.error().io_error();
    ASSERT_NE(error, nullptr) << packages.error().display();
    EXPECT_EQ(error->code(), ENOENT);
    EXPECT_EQ(packages.error().display(), "No such file or directory (os error 2)");
}

TEST(PackagesInventory, FailedCommandsAreErrorsNotInventories) {
    struct Case {
        const char* name;
        bool debian;
        const char* program;
        std::string script;
        std::string command;
        ExitStatus status;
        std::string stderr_line;
    };
    const std::string guix_version =
        "if [ \"$1\" = --version ]; then echo 'GNU Guix 1.4'; exit 0; fi\n";
    const Case cases[] = {
        {"apt cannot open its cache",
         true,
         "apt",
         std::string("printf '%s' '") + kAptWarning + "' >&2\n" +
             "echo 'E: Could not open lock file /var/lib/dpkg/lock-frontend' >&2\nexit 100\n",
         "apt list --installed",
         {false, 100},
         "E: Could not open lock file /var/lib/dpkg/lock-frontend"},
        {"apt stops half way",
         true,
         "apt",
         "echo Listing...\necho 'adduser/stable 3.134 all [installed]'\n"
         "echo 'E: Write error' >&2\nexit 1\n",
         "apt list --installed",
         {false, 1},
         "E: Write error"},
        {"apt killed by a signal",
         true,
         "apt",
         "echo Listing...\necho 'adduser/stable 3.134 all'\nkill -KILL $$\n",
         "apt list --installed",
         {true, SIGKILL},
         ""},
        {"guix detection fails",
         false,
         "guix",
         "echo 'guix: error: cannot open store' >&2\nexit 1\n",
         "guix --version",
         {false, 1},
         "guix: error: cannot open store"},
        {"guix listing fails",
         false,
         "guix",
         guix_version + "printf 'glibc\\t2.39\\tout\\t/gnu/store/g\\n'\n"
                        "echo 'guix package: error: profile locked' >&2\nexit 1\n",
         "guix package --list-installed",
         {false, 1},
         "guix package: error: profile locked"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMachine machine;
        if (c.debian) {
            machine.debian();
        }
        machine.program(c.program, c.script);
        auto packages = get_installed_packages(package_sources(machine));
        ASSERT_FALSE(packages.has_value()) << names(*packages);
        const CommandFailure* failure = packages.error().command_failure();
        ASSERT_NE(failure, nullptr) << packages.error().display();
        EXPECT_EQ(failure->command, c.command);
        EXPECT_EQ(failure->status, c.status);
        EXPECT_EQ(failure->stderr_line, c.stderr_line);
    }
}

// Each listing command runs within the limits it is given; one that runs
// past them fails, named, whatever it printed.
TEST(PackagesInventory, ListingsWithinTheirLimits) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        bool debian;
        const char* program;
        std::string script;
        zelvo_platform::IoKind kind;
        std::string display;
    };
    const std::string guix_version =
        "if [ \"$1\" = --version ]; then echo 'GNU Guix 1.4'; exit 0; fi\n";
    const Case cases[] = {
        {"apt hangs", true, "apt", "echo Listing...\nexec sleep 60\n",
         zelvo_platform::IoKind::TimedOut, "apt list --installed timed out after 1 s"},
        {"guix detection hangs", false, "guix", "exec sleep 60\n", zelvo_platform::IoKind::TimedOut,
         "guix --version timed out after 1 s"},
        {"guix listing hangs", false, "guix", guix_version + "exec sleep 60\n",
         zelvo_platform::IoKind::TimedOut, "guix package --list-installed timed out after 1 s"},
        {"apt prints too much", true, "apt", "echo Listing...\nexec yes 'a/s 1 all'\n",
         zelvo_platform::IoKind::OutputTooLarge, "apt list --installed printed more than 64 KiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMachine machine;
        if (c.debian) {
            machine.debian();
        }
        machine.program(c.program, c.script);
        PackageSources sources = package_sources(machine);
        sources.limits = {.time_limit = 1s, .output_limit = 64 * 1024};
        auto packages = get_installed_packages(sources);
        ASSERT_FALSE(packages.has_value()) << names(*packages);
        const zelvo_platform::IoError* error = packages.error().io_error();
        ASSERT_NE(error, nullptr) << packages.error().display();
        EXPECT_EQ(error->kind(), c.kind);
        EXPECT_EQ(packages.error().display(), c.display);
    }
}

TEST(PackagesInventory, SuccessfulListingsParsedAsTheyCome) {
    struct Case {
        const char* name;
        std::string apt_script;
        std::string expected;  // names(...)
    };
    const Case cases[] = {
        {"header only is an empty inventory", "echo 'Listing... Done'\n", ""},
        {"nothing at all is an empty inventory", "", ""},
        {"invalid UTF-8 becomes U+FFFD", "printf 'Listing...\\nna\\377me/stable 1.0 amd64\\n'\n",
         "na\xef\xbf\xbdme=1.0@/var/lib/dpkg;"},
        {"1 MiB on standard error first",
         "head -c 1048576 /dev/zero | tr '\\0' w >&2\necho Listing...\necho 'a/s 1 all'\n",
         "a=1@/var/lib/dpkg;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMachine machine;
        machine.debian();
        machine.program("apt", c.apt_script);
        auto packages = get_installed_packages(package_sources(machine));
        ASSERT_TRUE(packages.has_value()) << packages.error().display();
        EXPECT_EQ(names(*packages), c.expected);
    }
}

}  // namespace
}  // namespace zelvo_system_stats
