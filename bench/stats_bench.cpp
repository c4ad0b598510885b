// The host-metrics collectors against the bare cost of reading their files.
//
// Each baseline reads exactly the files its collector reads, with the same
// reader, and throws the text away; the difference is the parsing and
// arithmetic. Goal: each collector within 1.5 times its baseline.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <vector>

#include "stats/host_metrics.hpp"

namespace {

using namespace zelvo_system_stats;

void read_into_memory(const std::filesystem::path& path) {
    std::optional<std::string> text = read_text_file(path);
    benchmark::DoNotOptimize(text);
}

// Calls `collect` on this machine's files over and over.
void collect_repeatedly(benchmark::State& state, const auto& collect) {
    const HostPaths paths;
    for (auto _ : state) {
        auto record = collect(paths);
        benchmark::DoNotOptimize(record);
    }
}

// Reads `files` into memory over and over, in this order.
void read_repeatedly(benchmark::State& state, const std::vector<std::filesystem::path>& files) {
    for (auto _ : state) {
        for (const std::filesystem::path& file : files) {
            read_into_memory(file);
        }
    }
}

// Each collector, then its baseline: the files it reads. The frequency file
// is absent on machines without frequency scaling; the collector tries it
// all the same.
const bool collectors_registered = [] {
    const HostPaths paths;
    using Files = std::vector<std::filesystem::path>;
    benchmark::RegisterBenchmark("BM_get_performance", [](benchmark::State& state) {
        collect_repeatedly(state, [](const HostPaths& at) { return get_performance(at); });
    });
    benchmark::RegisterBenchmark("BM_read_performance_files", read_repeatedly,
                                 Files{paths.proc / "meminfo", paths.proc / "loadavg"});
    benchmark::RegisterBenchmark("BM_get_system_specs", [](benchmark::State& state) {
        collect_repeatedly(state, [](const HostPaths& at) { return get_system_specs(at); });
    });
    benchmark::RegisterBenchmark(
        "BM_read_spec_files", read_repeatedly,
        Files{paths.proc / "meminfo", paths.proc / "stat",
              paths.sys / "devices/system/cpu/cpu0/cpufreq/scaling_cur_freq",
              paths.proc / "cpuinfo"});
    return true;
}();

// The parsing alone, over this machine's text read once: the part of each
// collector that is not the kernel's, steadier than the file reads.
void BM_parse_performance_text(benchmark::State& state) {
    HostPaths paths;
    std::string meminfo = read_text_file(paths.proc / "meminfo").value_or("");
    std::string loadavg = read_text_file(paths.proc / "loadavg").value_or("");
    for (auto _ : state) {
        MemoryFigures memory = memory_figures(parse_meminfo(meminfo));
        LoadAverages load = parse_loadavg(loadavg);
        benchmark::DoNotOptimize(memory);
        benchmark::DoNotOptimize(load);
    }
}
BENCHMARK(BM_parse_performance_text);

void BM_parse_spec_text(benchmark::State& state) {
    HostPaths paths;
    std::string meminfo = read_text_file(paths.proc / "meminfo").value_or("");
    std::string stat = read_text_file(paths.proc / "stat").value_or("");
    std::string cpuinfo = read_text_file(paths.proc / "cpuinfo").value_or("");
    for (auto _ : state) {
        MemoryFigures memory = memory_figures(parse_meminfo(meminfo));
        std::uint64_t cpus = count_cpus(stat);
        std::uint64_t mhz = parse_cpuinfo_mhz(cpuinfo);
        std::string model = parse_cpu_model(cpuinfo);
        benchmark::DoNotOptimize(memory);
        benchmark::DoNotOptimize(cpus);
        benchmark::DoNotOptimize(mhz);
        benchmark::DoNotOptimize(model);
    }
}
BENCHMARK(BM_parse_spec_text);

}  // namespace

BENCHMARK_MAIN();
