// Padded standard Base64 (PEM bodies): an accepted text, blanks and line
// breaks removed, is the standard encoding of what it decodes to; any bytes
// encoded (and wrapped as in a PEM file) decode back unchanged.
#include "platform/base64url.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

// The standard padded alphabet, made from the URL-safe encoder.
std::string standard_encode(std::string_view bytes) {
    std::string text = zelvo_platform::base64url_encode(bytes);
    for (char& c : text) {
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
    }
    while (text.size() % 4 != 0)
        text.push_back('=');
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelvo_platform;
    const std::string_view text = zelvo_fuzz::as_text(data, size);

    if (auto decoded = base64_decode_padded(text)) {
        std::string compact;
        for (char c : text) {
            if (c != '\n' && c != '\r' && c != ' ' && c != '\t')
                compact.push_back(c);
        }
        FUZZ_CHECK(standard_encode(*decoded) == compact);
    }

    // Wrapped at 64 columns with CRLF line ends, as some PEM writers do.
    const std::string encoded = standard_encode(text);
    std::string wrapped;
    for (std::size_t i = 0; i < encoded.size(); i += 64)
        wrapped += encoded.substr(i, 64) + "\r\n";
    auto back = base64_decode_padded(wrapped);
    FUZZ_CHECK(back.has_value() && *back == text);
    return 0;
}
