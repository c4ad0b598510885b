// The host-metrics collectors against the bare cost of reading their files.
//
// Each baseline reads exactly the files its collector reads, with the same
// reader, and throws the text away; the difference is the parsing and
// arithmetic. Goal: each collector within 1.5 times its baseline.
#include <benchmark/benchmark.h>

#include "src/stats/host_metrics.hpp"

namespace {

using namespace zelvo_system_stats;

void read_into_memory(const std::filesystem::path& path) {
    std::optional<std::string> text = read_text_file(path);
    benchmark::DoNotOptimize(text);
}

void BM_get_performance(benchmark::State& state) {
    HostPaths paths;
    for (auto _ : state) {
        Performance performance = get_performance(paths);
        benchmark::DoNotOptimize(performance);
    }
}
BENCHMARK(BM_get_performance);

void BM_read_performance_files(benchmark::State& state) {
    HostPaths paths;
    for (auto _ : state) {
        read_into_memory(paths.proc / "meminfo");
        read_into_memory(paths.proc / "loadavg");
    }
}
BENCHMARK(BM_read_performance_files);

void BM_get_system_specs(benchmark::State& state) {
    HostPaths paths;
    for (auto _ : state) {
        Spec spec = get_system_specs(paths);
        benchmark::DoNotOptimize(spec);
    }
}
BENCHMARK(BM_get_system_specs);

void BM_read_spec_files(benchmark::State& state) {
    HostPaths paths;
    for (auto _ : state) {
        read_into_memory(paths.proc / "meminfo");
        read_into_memory(paths.proc / "stat");
        // Absent on machines without frequency scaling; the collector tries it all the same.
        read_into_memory(paths.sys / "devices/system/cpu/cpu0/cpufreq/scaling_cur_freq");
        read_into_memory(paths.proc / "cpuinfo");
    }
}
BENCHMARK(BM_read_spec_files);

}  // namespace

BENCHMARK_MAIN();
