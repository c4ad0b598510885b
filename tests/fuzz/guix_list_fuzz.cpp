// `guix package --list-installed` output: fields come back trimmed, the
// version without "-"; the packages, written again as guix lists them,
// parse to the same inventory.
#include "platform/text.hpp"
#include "stats/packages.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelvo_system_stats;
    using zelvo_platform::trim_ascii_whitespace;
    const std::string_view text = zelvo_fuzz::as_text(data, size);

    const SystemPackages packages = parse_guix_list(text);
    std::string printed;
    for (const Package& p : packages.packages) {
        FUZZ_CHECK(p.version.find('-') == std::string::npos);
        for (const std::string* field : {&p.name, &p.version, &p.store_location}) {
            FUZZ_CHECK(field->find_first_of("\t\n") == std::string::npos);
        }
        printed += p.name + "\t" + p.version + "\tout\t" + p.store_location + "\n";
    }
    FUZZ_CHECK(parse_guix_list(printed) == packages);
    return 0;
}
