// `apt list --installed` output: every package has a name without "/" or
// blanks, a version without blanks and the dpkg location; the packages,
// written again as apt lists them, parse to the same inventory.
#include "stats/packages.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelvo_system_stats;
    const std::string_view text = zelvo_fuzz::as_text(data, size);

    const SystemPackages packages = parse_apt_list(text);
    std::string printed = "Listing... Done\n";
    for (const Package& p : packages.packages) {
        FUZZ_CHECK(p.name.find('/') == std::string::npos);
        FUZZ_CHECK(p.name.find_first_of(" \t\n") == std::string::npos);
        FUZZ_CHECK(!p.version.empty() && p.version.find_first_of(" \t\n") == std::string::npos);
        FUZZ_CHECK(p.store_location == "/var/lib/dpkg");
        printed += p.name + "/stable," + "now " + p.version + " amd64 [installed]\n";
    }
    FUZZ_CHECK(parse_apt_list(printed) == packages);
    return 0;
}
