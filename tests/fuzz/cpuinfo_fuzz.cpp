// /proc/cpuinfo text: the model is one trimmed line without a colon, and it
// and the MHz figure, written again as an x86 kernel writes them, read back
// the same.
#include "platform/text.hpp"
#include "stats/host_metrics.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelvo_system_stats;
    const std::string_view text = zelvo_fuzz::as_text(data, size);

    const std::string model = parse_cpu_model(text);
    FUZZ_CHECK(model.find_first_of(":\n") == std::string::npos);
    FUZZ_CHECK(zelvo_platform::trim_ascii_whitespace(model) == model);
    const std::uint64_t mhz = parse_cpuinfo_mhz(text);

    const std::string printed =
        "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: " + model +
        "\ncpu MHz\t\t: " + std::to_string(mhz) + ".000\ncache size\t: 6144 KB\n\n";
    FUZZ_CHECK(parse_cpu_model(printed) == model);
    FUZZ_CHECK(parse_cpuinfo_mhz(printed) == mhz);
    return 0;
}
