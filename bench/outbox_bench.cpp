// A full outbox (kOutboxMaxRecords performance records, the most a week of
// outage leaves) loaded from its file at start-up: how long the load takes
// and how much heap the loaded records hold. Goals: under 50 ms, and at most
// 1 MiB above an agent with an empty outbox.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "outbox.hpp"
#include "platform/log.hpp"
#include "submission.hpp"

namespace {

using namespace zelvo_system_stats;
namespace fs = std::filesystem;

// A folder holding a full outbox of realistic envelopes, made once.
class FullOutboxFolder {
  public:
    FullOutboxFolder() {
        char name[] = "/tmp/zelvo-outbox-bench-XXXXXX";
        path_ = ::mkdtemp(name);
        Outbox outbox(path_);
        const Performance figures{0.52f, 0.31f, 0.07f, 41.273f, 3.5f};
        auto at = std::chrono::system_clock::now() - std::chrono::days(7);
        for (std::size_t n = 0; n < kOutboxMaxRecords; ++n) {
            auto envelope = performance_envelope(figures, [at] { return at; });
            outbox.keep(std::move(envelope.created_at), std::move(envelope.body));
            at += std::chrono::seconds(300) + std::chrono::nanoseconds(123456789);
        }
    }
    ~FullOutboxFolder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

const FullOutboxFolder& full_folder() {
    static const FullOutboxFolder folder;
    return folder;
}

void BM_LoadFullOutbox(benchmark::State& state) {
    const fs::path& folder = full_folder().path();
    std::size_t heap = 0;
    std::size_t records = 0;
    std::size_t file = fs::file_size(folder / kOutboxFileName);
    for (auto _ : state) {
        const std::size_t before = mallinfo2().uordblks;
        Outbox outbox(folder);
        heap = mallinfo2().uordblks - before;
        records = outbox.size();
        benchmark::DoNotOptimize(outbox);
    }
    state.counters["records"] = static_cast<double>(records);
    state.counters["file_bytes"] = static_cast<double>(file);
    state.counters["heap_bytes"] = static_cast<double>(heap);
}
BENCHMARK(BM_LoadFullOutbox)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    zelvo_platform::log::install({zelvo_platform::log::LevelFilter::Warn, false});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
