#include "src/demo.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zelvo_system_stats
