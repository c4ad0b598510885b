// Command output helpers: split_lines keeps every byte but the line ends
// (under either rule for carriage returns), and last_stderr_line gives one line of well-formed
// UTF-8, trimmed and cut to at most 200 characters, taken from the text.
#include "platform/text.hpp"
#include "stats/packages.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

std::size_t character_count(std::string_view text) {
    std::size_t count = 0;
    for (char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++count;
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelvo_system_stats;
    const std::string_view text = zelvo_fuzz::as_text(data, size);

    // Joining the lines again gives the text back, less its line ends.
    auto joined = [&](zelvo_platform::CarriageReturns removed) {
        std::string text_again;
        for (std::string_view line : zelvo_platform::split_lines(text, removed)) {
            FUZZ_CHECK(line.find('\n') == std::string_view::npos);
            text_again += line;
            text_again += '\n';
        }
        return text_again;
    };
    std::string expected;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        expected += text[i];
    }
    if (!expected.empty() && expected.back() != '\n')
        expected += '\n';
    FUZZ_CHECK(joined(zelvo_platform::CarriageReturns::BeforeLineFeed) == expected);
    // The other rule also drops a carriage return that ends the text.
    if (text.ends_with('\r'))
        expected.erase(expected.size() - 2, 1);
    FUZZ_CHECK(joined(zelvo_platform::CarriageReturns::AtEveryLineEnd) == expected);

    // Trimmed, then cut: a line cut at 200 characters may end in a blank.
    const std::string line = last_stderr_line(text);
    FUZZ_CHECK(line.find('\n') == std::string::npos);
    FUZZ_CHECK(zelvo_fuzz::well_formed_utf8(line));
    const std::size_t characters = character_count(line);
    FUZZ_CHECK(characters <= 200);
    const std::string_view trimmed = zelvo_platform::trim_ascii_whitespace(line);
    FUZZ_CHECK(trimmed == line || (characters == 200 && line.starts_with(trimmed)));
    FUZZ_CHECK(last_stderr_line(line) == trimmed);
    if (zelvo_fuzz::well_formed_utf8(text))
        FUZZ_CHECK(text.find(line) != std::string_view::npos);
    return 0;
}
