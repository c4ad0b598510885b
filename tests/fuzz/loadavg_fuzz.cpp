// /proc/loadavg text: the three averages, written again in the kernel's
// layout, read back the same.
#include <charconv>
#include <cmath>

#include "stats/host_metrics.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

// The shortest text that reads back as the same double; std::to_string would stop at six decimals
// and turn 0.1234567 into 0.123457.
std::string shortest(double value) {
    char buffer[64];
    return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

// NaN is unequal even to itself, so a NaN average that survives the round trip needs its own test.
bool same(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelvo_system_stats;
    const LoadAverages load = parse_loadavg(zelvo_fuzz::as_text(data, size));
    // The last two fields are fixed filler for the layout; only the averages are compared.
    const std::string printed = shortest(load.one) + " " + shortest(load.five) + " " +
                                shortest(load.fifteen) + " 2/345 6789\n";
    const LoadAverages again = parse_loadavg(printed);
    FUZZ_CHECK(same(again.one, load.one) && same(again.five, load.five) &&
               same(again.fifteen, load.fifteen));
    return 0;
}
