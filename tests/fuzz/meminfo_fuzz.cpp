// /proc/meminfo text: the entries read, written again in the kernel's
// layout, read back the same; the derived figures never go below zero or
// past the totals.
#include "stats/host_metrics.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

// The kB figure that reads back as `bytes` (a saturated value stays
// saturated).
std::string kib_text(std::uint64_t bytes) {
    // Dividing would lose the saturation: UINT64_MAX / 1024 is 18014398509481983, which times 1024
    // falls 1023 short of UINT64_MAX. The undivided figure overflows when scaled to bytes, so the
    // reader has to saturate again.
    if (bytes == UINT64_MAX)
        return std::to_string(UINT64_MAX);
    return std::to_string(bytes / 1024);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelvo_system_stats;
    const MeminfoEntries e = parse_meminfo(zelvo_fuzz::as_text(data, size));

    // This has to hold before anything is printed: kib_text drops the remainder of a division by
    // 1024, so 2048 bytes survive as 2 kB but 2049 would not.
    for (std::uint64_t bytes : {e.mem_total, e.mem_free, e.mem_available, e.buffers, e.cached,
                                e.shmem, e.s_reclaimable, e.swap_total, e.swap_free}) {
        FUZZ_CHECK(bytes == UINT64_MAX || bytes % 1024 == 0);
    }
    std::string printed = "MemTotal:       " + kib_text(e.mem_total) + " kB\n" +
                          "MemFree:        " + kib_text(e.mem_free) + " kB\n";
    // The line is left out when the input had no such entry; writing it as 0 kB would make the
    // entry present and break the has_mem_available comparison below.
    if (e.has_mem_available)
        printed += "MemAvailable:   " + kib_text(e.mem_available) + " kB\n";
    printed += "Buffers:        " + kib_text(e.buffers) + " kB\n" +
               "Cached:         " + kib_text(e.cached) + " kB\n" +
               "SwapTotal:      " + kib_text(e.swap_total) + " kB\n" +
               "SwapFree:       " + kib_text(e.swap_free) + " kB\n" +
               "Shmem:          " + kib_text(e.shmem) + " kB\n" +
               "SReclaimable:   " + kib_text(e.s_reclaimable) + " kB\n";
    const MeminfoEntries again = parse_meminfo(printed);
    FUZZ_CHECK(again.mem_total == e.mem_total && again.mem_free == e.mem_free &&
               again.mem_available == e.mem_available &&
               again.has_mem_available == e.has_mem_available && again.buffers == e.buffers &&
               again.cached == e.cached && again.shmem == e.shmem &&
               again.s_reclaimable == e.s_reclaimable && again.swap_total == e.swap_total &&
               again.swap_free == e.swap_free);

    const MemoryFigures figures = memory_figures(e);
    // A subtraction that wrapped around in unsigned arithmetic would show up here as a used figure
    // far above its total.
    FUZZ_CHECK(figures.used_memory <= figures.total_memory);
    FUZZ_CHECK(figures.used_swap <= figures.total_swap);
    // The sum can only be exact while available stays within the total: 1000 total with 400
    // available needs 600 used, but 1200 available leaves no such figure.
    if (figures.available_memory <= figures.total_memory)
        FUZZ_CHECK(figures.used_memory + figures.available_memory == figures.total_memory);
    return 0;
}
