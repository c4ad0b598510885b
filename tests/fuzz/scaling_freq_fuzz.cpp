// scaling_cur_freq text: a frequency read, written again in kHz as the
// kernel writes it, reads back the same.
#include "stats/host_metrics.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelvo_system_stats;
    const auto mhz = parse_scaling_cur_freq(zelvo_fuzz::as_text(data, size));
    if (mhz) {
        const auto again = parse_scaling_cur_freq(std::to_string(*mhz * 1000) + "\n");
        FUZZ_CHECK(again == mhz);
    }
    return 0;
}
