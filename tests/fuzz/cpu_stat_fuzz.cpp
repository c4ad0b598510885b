// /proc/stat text: the CPU count never exceeds the lines there are, and a
// stat text listing that many CPUs gives the same count.
#include <algorithm>

#include "stats/host_metrics.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelvo_system_stats;
    const std::string_view text = zelvo_fuzz::as_text(data, size);
    const std::uint64_t count = count_cpus(text);
    FUZZ_CHECK(count <= static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n')));

    std::string printed = "cpu  4705 356 584 3699 23 23 0 0 0 0\n";
    for (std::uint64_t i = 0; i < count; ++i)
        printed += "cpu" + std::to_string(i) + " 1393 280 290 1054 11 20 0 0 0 0\n";
    printed += "intr 1462898 0 0\nctxt 3462889\n";
    FUZZ_CHECK(count_cpus(printed) == count);
    return 0;
}
