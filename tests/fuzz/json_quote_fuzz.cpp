// json_quote: for UTF-8 text, what it writes is one JSON string that reads
// back (by nlohmann) as the same text; it never writes a raw control
// character.
#include <nlohmann/json.hpp>

#include "platform/text_format.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = zelvo_fuzz::as_text(data, size);
    const std::string quoted = zelvo_platform::json_quote(text);
    FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
    for (char c : quoted)
        FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20);

    if (zelvo_fuzz::well_formed_utf8(text)) {
        const auto parsed = nlohmann::json::parse(quoted, nullptr, false);
        FUZZ_CHECK(parsed.is_string());
        FUZZ_CHECK(parsed.get<std::string>() == text);
    }
    return 0;
}
