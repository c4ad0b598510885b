#include "stats/host_metrics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/test_support.hpp"

namespace zelvo_system_stats {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Equal as 32-bit floats, NaN matching NaN.
void expect_same_float(float actual, float expected, const char* field) {
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(actual)) << field << " is " << actual << ", expected NaN";
    } else {
        EXPECT_EQ(actual, expected) << field;
    }
}

void expect_performance(const Performance& actual, const Performance& expected) {
    expect_same_float(actual.load_avg_user, expected.load_avg_user, "load_avg_user");
    expect_same_float(actual.load_avg_system, expected.load_avg_system, "load_avg_system");
    expect_same_float(actual.load_avg_wait, expected.load_avg_wait, "load_avg_wait");
    expect_same_float(actual.ram_usage_percent, expected.ram_usage_percent, "ram_usage_percent");
    expect_same_float(actual.swap_usage_percent, expected.swap_usage_percent, "swap_usage_percent");
}

HostPaths fixture_tree(const std::string& name) {
    std::filesystem::path root = zelvo_test::fixture("stats/" + name);
    return HostPaths{root / "proc", root / "sys"};
}

// Whole collectors over trees captured from real machines.
struct MachineCase {
    const char* name;
    Spec hardware;  // boot_time not compared here
    Performance performance;
};

TEST(HostMetricsMachines, CollectorsReadFixtureTrees) {
    const MachineCase cases[] = {
        {"x86-swap",  // scaling_cur_freq wins over the cpuinfo "cpu MHz" lines
         {0, 8, 2399, "Intel(R) Core(TM) i7-8550U CPU @ 1.80GHz", 16777216000, 4294967296},
         {0.52f, 0.58f, 0.59f, 37.5f, 25.0f}},
        {"x86-noswap",  // no cpufreq: the first "cpu MHz" line of cpuinfo
         {0, 2, 2096, "AMD EPYC", 25275953152, 0},
         {1.39f, 0.73f, 0.33f, 1.3619274f, kNaN}},
        {"arm",  // no model name: the part from the Arm list
         {0, 4, 1500, "Cortex-A72", 3977420800, 104853504},
         {0.08f, 0.03f, 0.01f, 12.136348f, 0.0f}},
        {"old-kernel",  // no MemAvailable, no cpufreq: BogoMIPS; the list beats "model name"
         {0, 2, 790, "Cortex-A9", 1055420416, 0},
         {1.0f, 0.5f, 0.25f, 12.626566f, kNaN}},
    };
    for (const MachineCase& c : cases) {
        SCOPED_TRACE(c.name);
        HostPaths paths = fixture_tree(c.name);
        Spec hardware = get_system_specs(paths);
        EXPECT_EQ(hardware.cpu_cores, c.hardware.cpu_cores);
        EXPECT_EQ(hardware.cpu_freq, c.hardware.cpu_freq);
        EXPECT_EQ(hardware.cpu_model, c.hardware.cpu_model);
        EXPECT_EQ(hardware.total_ram, c.hardware.total_ram);
        EXPECT_EQ(hardware.total_swap, c.hardware.total_swap);
        expect_performance(get_performance(paths), c.performance);
    }
}

TEST(HostMetricsMachines, MissingTreeGivesZeroValues) {
    zelvo_test::TempDir empty;
    HostPaths paths{empty.path() / "proc", empty.path() / "sys"};

    Spec hardware = get_system_specs(paths);
    EXPECT_EQ(hardware.cpu_cores, 0u);
    EXPECT_EQ(hardware.cpu_freq, 0u);
    EXPECT_EQ(hardware.cpu_model, "");
    EXPECT_EQ(hardware.total_ram, 0u);
    EXPECT_EQ(hardware.total_swap, 0u);
    // No memory at all: 0 / 0 for both shares.
    expect_performance(get_performance(paths), {0, 0, 0, kNaN, kNaN});
}

TEST(HostMetricsSpecs, BootTimeIsTheCollectionTimeInWholeSeconds) {
    HostPaths paths = fixture_tree("x86-swap");
    std::chrono::system_clock::time_point at{1734181200s + 999ms};
    EXPECT_EQ(get_system_specs(paths, at).boot_time, 1734181200u);
    EXPECT_EQ(get_system_specs(paths, at + 60s).boot_time, 1734181260u);

    auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    std::uint64_t now = get_system_specs(paths).boot_time;
    EXPECT_GE(now, static_cast<std::uint64_t>(before.time_since_epoch().count()));
    EXPECT_LE(now, static_cast<std::uint64_t>(before.time_since_epoch().count()) + 5);
}

TEST(HostMetricsSpecs, FrequencySources) {
    struct Case {
        const char* name;
        const char* scaling_cur_freq;  // nullptr: no such file
        const char* cpuinfo;
        std::uint64_t mhz;
    };
    const Case cases[] = {
        {"scaling file in kHz", "2400000\n", "processor\t: 0\ncpu MHz\t\t: 1200.000\n", 2400},
        {"scaling file unusable", "n/a\n", "processor\t: 0\ncpu MHz\t\t: 2893.202\n", 2893},
        {"cpuinfo fallback", nullptr, "processor\t: 0\ncpu MHz\t\t: 2893.202\n", 2893},
        {"neither source", nullptr, "processor\t: 0\nvendor_id\t: X\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zelvo_test::TempDir root;
        root.write("proc/stat", "cpu  1 2 3\ncpu0 1 2 3\n");
        root.write("proc/cpuinfo", c.cpuinfo);
        if (c.scaling_cur_freq != nullptr) {
            root.write("sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq", c.scaling_cur_freq);
        }
        EXPECT_EQ(get_system_specs({root.path() / "proc", root.path() / "sys"}).cpu_freq, c.mhz);
    }
}

TEST(HostMetricsSpecs, EmptyCpuListLeavesFrequencyAndModelEmpty) {
    zelvo_test::TempDir root;
    root.write("proc/stat", "intr 1 2 3\ncpu  1 2 3\ncpu0 1 2 3\n");  // no aggregate line first
    root.write("proc/cpuinfo", "processor\t: 0\nmodel name\t: Some CPU\ncpu MHz\t\t: 2000.0\n");
    root.write("sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq", "2400000\n");
    Spec hardware = get_system_specs({root.path() / "proc", root.path() / "sys"});
    EXPECT_EQ(hardware.cpu_cores, 0u);
    EXPECT_EQ(hardware.cpu_freq, 0u);
    EXPECT_EQ(hardware.cpu_model, "");
}

// Figures a 32-bit size_t or long would cut: a 64 GiB machine's memory in
// bytes, a frequency above 2^31 kHz, a collection time past 2038.
TEST(HostMetricsSpecs, FiguresBeyond32Bits) {
    zelvo_test::TempDir root;
    root.write("proc/stat", "cpu  4294967296 2147483648 1 0\ncpu0 4294967296 2147483648 1 0\n");
    root.write("proc/cpuinfo", "processor\t: 0\nmodel name\t: Big\n");
    root.write("proc/meminfo",
               "MemTotal:       67108864 kB\nMemAvailable:   16777216 kB\n"
               "SwapTotal:       8388608 kB\nSwapFree:        4194304 kB\n");
    root.write("proc/loadavg", "0.00 0.00 0.00 1/1 1\n");
    root.write("sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq", "4294967296000\n");
    const HostPaths paths{root.path() / "proc", root.path() / "sys"};
    const std::chrono::system_clock::time_point at{4'294'967'296s};

    Spec hardware = get_system_specs(paths, at);
    EXPECT_EQ(hardware.total_ram, 68'719'476'736u);
    EXPECT_EQ(hardware.total_swap, 8'589'934'592u);
    EXPECT_EQ(hardware.cpu_freq, 4'294'967'296u);
    EXPECT_EQ(hardware.cpu_cores, 1u);
    EXPECT_EQ(hardware.boot_time, 4'294'967'296u);
    expect_performance(get_performance(paths), {0, 0, 0, 75.0f, 50.0f});

    EXPECT_EQ(parse_cpuinfo_mhz("cpu MHz\t\t: 3000000000.9\n"), 3'000'000'000u);
    EXPECT_EQ(parse_scaling_cur_freq("2147483648000\n"), 2'147'483'648u);
}

TEST(HostMetricsPerformance, PercentagesUse32BitArithmetic) {
    struct Case {
        const char* name;
        const char* meminfo;
        float ram;
        float swap;
    };
    const Case cases[] = {
        // 1 GiB of 3 GiB: 33.333336 in 32-bit floats (64-bit would give 33.333332).
        {"one third", "MemTotal: 3145728 kB\nMemAvailable: 2097152 kB\n", 33.333336f, kNaN},
        {"37.5 percent", "MemTotal: 16384000 kB\nMemAvailable: 10240000 kB\n", 37.5f, kNaN},
        {"fallback above total", "MemTotal: 1000 kB\nMemFree: 900 kB\nCached: 900 kB\n", 0.0f,
         kNaN},
        {"Shmem above the sum",
         "MemTotal: 4000 kB\nMemFree: 10 kB\nShmem: 500 kB\nSwapTotal: 1000 kB\nSwapFree: 250 kB\n",
         100.0f, 75.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zelvo_test::TempDir root;
        root.write("proc/meminfo", c.meminfo);
        root.write("proc/loadavg", "0.52 0.58 0.59 1/123 4567\n");
        expect_performance(get_performance({root.path() / "proc", root.path() / "sys"}),
                           {0.52f, 0.58f, 0.59f, c.ram, c.swap});
    }
}

TEST(HostMetricsParsers, Meminfo) {
    struct Case {
        const char* name;
        const char* text;
        MeminfoEntries expected;
    };
    MeminfoEntries saturated;
    saturated.mem_total = kMax64;
    MeminfoEntries total_only;
    total_only.mem_total = 2048;
    MeminfoEntries available;
    available.mem_available = 1024;
    available.has_mem_available = true;
    MeminfoEntries all;
    all = {1024, 2048, 3072, true, 4096, 5120, 6144, 7168, 8192, 9216};

    const Case cases[] = {
        {"all nine keys",
         "MemTotal: 1 kB\nMemFree: 2 kB\nMemAvailable: 3 kB\nBuffers: 4 kB\nCached: 5 kB\n"
         "Shmem: 6 kB\nSReclaimable: 7 kB\nSwapTotal: 8 kB\nSwapFree: 9 kB\n",
         all},
        {"padding and no unit", "MemTotal:\t   2\n", total_only},
        {"value cut at the next colon", "MemTotal: 2:77 kB\n", total_only},
        {"value that is not a number", "MemTotal: 2\nMemTotal: lots kB\n", total_only},
        {"later line wins", "MemTotal: 7 kB\nMemTotal: 2 kB\n", total_only},
        {"key is taken as written", "MemTotal: 2 kB\nmemtotal: 9 kB\n MemFree: 9 kB\n", total_only},
        {"other keys ignored", "MemTotal: 2 kB\nSwapCached: 9 kB\nShmemHugePages: 9 kB\n",
         total_only},
        {"kB times 1024 saturates", "MemTotal: 18014398509481984 kB\n", saturated},
        {"number beyond 64 bits ignored", "MemTotal: 99999999999999999999 kB\n", {}},
        {"MemAvailable seen", "MemAvailable: 1 kB\n", available},
        {"empty text", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeminfoEntries e = parse_meminfo(c.text);
        EXPECT_EQ(e.mem_total, c.expected.mem_total);
        EXPECT_EQ(e.mem_free, c.expected.mem_free);
        EXPECT_EQ(e.mem_available, c.expected.mem_available);
        EXPECT_EQ(e.has_mem_available, c.expected.has_mem_available);
        EXPECT_EQ(e.buffers, c.expected.buffers);
        EXPECT_EQ(e.cached, c.expected.cached);
        EXPECT_EQ(e.shmem, c.expected.shmem);
        EXPECT_EQ(e.s_reclaimable, c.expected.s_reclaimable);
        EXPECT_EQ(e.swap_total, c.expected.swap_total);
        EXPECT_EQ(e.swap_free, c.expected.swap_free);
    }
}

TEST(HostMetricsParsers, MemoryFigures) {
    struct Case {
        const char* name;
        const char* meminfo;
        std::uint64_t available;
        std::uint64_t used;
        std::uint64_t used_swap;
    };
    const Case cases[] = {
        {"MemAvailable used as it is", "MemTotal: 4000 kB\nMemAvailable: 1000 kB\nMemFree: 5 kB\n",
         1000 * 1024, 3000 * 1024, 0},
        {"MemAvailable of 0 is still MemAvailable",
         "MemTotal: 4000 kB\nMemAvailable: 0 kB\n"
         "MemFree: 3000 kB\n",
         0, 4000 * 1024, 0},
        {"fallback sum less Shmem",
         "MemTotal: 4000 kB\nMemFree: 1000 kB\nBuffers: 100 kB\nCached: 500 kB\n"
         "SReclaimable: 50 kB\nShmem: 20 kB\n",
         1630 * 1024, 2370 * 1024, 0},
        {"fallback stops at 0", "MemTotal: 4000 kB\nMemFree: 10 kB\nShmem: 500 kB\n", 0,
         4000 * 1024, 0},
        {"fallback sum stops at the largest value",
         "MemTotal: 4000 kB\nMemFree: 18014398509481983 kB\nCached: 18014398509481983 kB\n"
         "Shmem: 1 kB\n",
         kMax64 - 1024, 0, 0},
        {"used swap", "SwapTotal: 800 kB\nSwapFree: 300 kB\n", 0, 0, 500 * 1024},
        {"swap free above total", "SwapTotal: 300 kB\nSwapFree: 800 kB\n", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryFigures figures = memory_figures(parse_meminfo(c.meminfo));
        EXPECT_EQ(figures.available_memory, c.available);
        EXPECT_EQ(figures.used_memory, c.used);
        EXPECT_EQ(figures.used_swap, c.used_swap);
    }
}

TEST(HostMetricsParsers, Loadavg) {
    struct Case {
        const char* name;
        const char* text;
        LoadAverages expected;
    };
    const Case cases[] = {
        {"kernel layout", "0.52 0.58 0.59 1/123 4567\n", {0.52, 0.58, 0.59}},
        {"surrounding white space", "  \t12.50 3.00 0.00\n\n", {12.5, 3.0, 0.0}},
        {"fewer than three fields", "0.52 0.58", {0.52, 0.58, 0}},
        {"field that is not a number", "0.52 high 0.59", {0.52, 0, 0.59}},
        {"split at single spaces", "0.52  0.58 0.59", {0.52, 0, 0.58}},
        {"empty", "", {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoadAverages load = parse_loadavg(c.text);
        EXPECT_EQ(load.one, c.expected.one);
        EXPECT_EQ(load.five, c.expected.five);
        EXPECT_EQ(load.fifteen, c.expected.fifteen);
    }
}

TEST(HostMetricsParsers, CountCpus) {
    struct Case {
        const char* name;
        const char* text;
        std::uint64_t cpus;
    };
    const Case cases[] = {
        {"eight CPUs",
         "cpu  1 2\ncpu0 1\ncpu1 1\ncpu2 1\ncpu3 1\ncpu4 1\ncpu5 1\ncpu6 1\ncpu7 1\nintr 5\n", 8},
        {"list ends at the first other line", "cpu  1\ncpu0 1\nintr 5\ncpu1 1\n", 1},
        {"first line is not the aggregate", "cpu0 1\ncpu1 1\n", 0},
        {"aggregate needs its space", "cpuX 1\ncpu0 1\n", 0},
        {"aggregate only", "cpu  1 2 3\n", 0},
        {"no final line feed", "cpu  1\ncpu0 1\ncpu1 1", 2},
        {"empty", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(count_cpus(c.text), c.cpus);
    }
}

TEST(HostMetricsParsers, CpuModel) {
    struct Case {
        const char* name;
        const char* text;
        const char* model;
    };
    const Case cases[] = {
        {"x86 block", "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel CPU\n",
         "Intel CPU"},
        {"text after the last colon", "processor\t: 0\nmodel name\t: Example: CPU 3:GHz \n", "GHz"},
        {"block 0 found after others",
         "processor\t: 1\nmodel name\t: One\n\nprocessor\t: 0\nmodel name\t: Zero\n", "Zero"},
        {"first block 0 wins",
         "processor\t: 0\nmodel name\t: First\n\nprocessor\t: 0\nmodel name\t: Second\n", "First"},
        {"no block 0", "processor\t: 1\nmodel name\t: One\n", ""},
        {"block 0 without model",
         "processor\t: 0\nvendor_id\t: X\n\nprocessor\t: 1\n"
         "model name\t: One\n",
         ""},
        {"unparsable number skips the block",
         "processor\t: zero\nmodel name\t: Bad\n\nprocessor\t: 0\nmodel name\t: Good\n", "Good"},
        {"processor needs its tab", "processor : 0\nmodel name\t: Spaced\n", ""},
        {"model name needs its tab", "processor\t: 0\nmodel name : Spaced\n", ""},
        {"scan ends once vendor and model are known",
         "processor\t: 0\nvendor_id\t: V\nmodel name\t: Early\nstepping\t: 1\n"
         "model name\t: Late\n",
         "Early"},
        {"scan goes on while only the model is known",
         "processor\t: 0\nmodel name\t: Early\nstepping\t: 1\nmodel name\t: Late\n", "Late"},
        {"Arm part from the list", "processor\t: 0\nCPU implementer\t: 0x41\nCPU part\t: 0xd03\n",
         "Cortex-A53"},
        {"Arm list beats model name",
         "processor\t: 0\nmodel name\t: ARMv7 Processor rev 4 (v7l)\nCPU implementer\t: 0x41\n"
         "CPU part\t: 0xc07\n",
         "Cortex-A7"},
        {"Arm part not in the list",
         "processor\t: 0\nmodel name\t: Custom core\nCPU implementer\t: 0x41\nCPU part\t: 0xfff\n",
         "Custom core"},
        {"Arm part not in the list, no model name",
         "processor\t: 0\nCPU implementer\t: 0x99\nCPU part\t: 0x001\n", ""},
        {"Arm lines of another block ignored",
         "processor\t: 0\nmodel name\t: Zero\n\nprocessor\t: 1\nCPU implementer\t: 0x41\n"
         "CPU part\t: 0xd03\n",
         "Zero"},
        {"CRLF line ends", "processor\t: 0\r\nmodel name\t: Windows-edited\r\n", "Windows-edited"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_cpu_model(c.text), c.model);
    }
}

TEST(HostMetricsParsers, ArmPartNames) {
    struct Case {
        std::uint32_t implementer;
        std::uint32_t part;
        const char* name;  // nullptr: not listed
    };
    const Case cases[] = {
        {0x41, 0xd03, "Cortex-A53"},      {0x41, 0xd07, "Cortex-A57"},
        {0x41, 0xd08, "Cortex-A72"},      {0x41, 0xd0c, "Neoverse-N1"},
        {0x41, 0xd40, "Neoverse-V1"},     {0x41, 0xd49, "Neoverse-N2"},
        {0x41, 0xd46, "Cortex-A510"},     {0x41, 0xd48, "Cortex-X2"},
        {0x51, 0x805, "Kryo 4XX Silver"}, {0x61, 0x023, "Firestorm"},
        {0x43, 0x0af, "ThunderX2-99xx"},  {0x48, 0xd03, nullptr},
        {0x41, 0x001, nullptr},           {0x00, 0xd03, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.implementer) + "/" + std::to_string(c.part));
        std::optional<std::string_view> name = arm_part_name(c.implementer, c.part);
        if (c.name == nullptr) {
            EXPECT_FALSE(name.has_value()) << *name;
        } else {
            EXPECT_EQ(name.value_or("(none)"), c.name);
        }
    }
}

TEST(HostMetricsParsers, ScalingCurFreq) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> mhz;
    };
    const Case cases[] = {
        {"2400000\n", 2400},    {"2399999\n", 2399},   {"  800000 \n", 800}, {"999", 0},
        {"2400000\n1\n", 2400}, {"2400000 kHz\n", {}}, {"-1\n", {}},         {"", {}},
        {"<unknown>\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_scaling_cur_freq(c.text), c.mhz);
    }
}

TEST(HostMetricsParsers, CpuinfoMhz) {
    struct Case {
        const char* name;
        const char* text;
        std::uint64_t mhz;
    };
    const Case cases[] = {
        {"x86 cpu MHz", "processor\t: 0\ncpu MHz\t\t: 2893.202\n", 2893},
        {"Arm BogoMIPS", "processor\t: 0\nBogoMIPS\t: 108.00\n", 108},
        {"clock with unit", "processor\t: 0\nclock\t\t: 1500.000000MHz\n", 1500},
        {"bogomips per cpu", "bogomips per cpu: 3033\n", 3033},
        {"first matching line of the file", "cpu MHz\t\t: 100.9\nBogoMIPS\t: 200\n", 100},
        {"cpu MHz needs its tab", "cpu MHz : 100\nclock\t: 300\n", 300},
        {"negative", "cpu MHz\t\t: -5.0\n", 0},
        {"not a number", "cpu MHz\t\t: unknown\n", 0},
        {"NaN", "cpu MHz\t\t: nan\n", 0},
        {"no such line", "processor\t: 0\nmodel name\t: X\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_cpuinfo_mhz(c.text), c.mhz);
    }
}

}  // namespace
}  // namespace zelvo_system_stats
