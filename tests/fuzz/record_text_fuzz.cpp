// Record text and the records' JSON over package fields from the input:
// brackets and string literals of the record text always pair up, whatever
// the strings hold, and the JSON reads back (nlohmann) as the same fields.
#include <nlohmann/json.hpp>

#include "platform/text_format.hpp"
#include "records.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelvo_system_stats;
    const std::string_view text = zelvo_fuzz::as_text(data, size);

    // Fields are the input split at NUL bytes, three per package.
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('\0', start);
        fields.emplace_back(text.substr(start, end - start));
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    SystemPackages packages;
    for (std::size_t i = 0; i < fields.size(); i += 3) {
        Package p;
        p.name = fields[i];
        p.version = i + 1 < fields.size() ? fields[i + 1] : "";
        p.store_location = i + 2 < fields.size() ? fields[i + 2] : "";
        packages.packages.push_back(std::move(p));
    }

    const std::string quoted = zelvo_platform::debug_quote(text);
    FUZZ_CHECK(zelvo_fuzz::well_formed_utf8(quoted));
    FUZZ_CHECK(zelvo_fuzz::balanced_outside_strings(quoted));
    FUZZ_CHECK(quoted.find('\n') == std::string::npos);

    const std::string record = record_text(packages);
    FUZZ_CHECK(zelvo_fuzz::balanced_outside_strings(record));
    FUZZ_CHECK(zelvo_fuzz::well_formed_utf8(record));
    FUZZ_CHECK(zelvo_fuzz::balanced_outside_strings(record_text(packages.packages.front())));

    bool all_utf8 = true;
    for (const std::string& f : fields)
        all_utf8 = all_utf8 && zelvo_fuzz::well_formed_utf8(f);
    if (all_utf8) {
        const auto json = nlohmann::json::parse(to_json(packages), nullptr, false);
        FUZZ_CHECK(json.is_array() && json.size() == packages.packages.size());
        for (std::size_t i = 0; i < json.size(); ++i) {
            const Package& p = packages.packages[i];
            FUZZ_CHECK(json[i].value("name", "") == p.name);
            FUZZ_CHECK(json[i].value("version", "") == p.version);
            FUZZ_CHECK(json[i].value("store_location", "") == p.store_location);
        }
    }
    return 0;
}
