// URL-safe Base64: any text the decoder accepts is the encoding of what it
// decodes to (the form is canonical: no padding, no stray trailing bits),
// and any bytes survive encoding and decoding unchanged.
#include "platform/base64url.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelvo_platform;
    const std::string_view text = zelvo_fuzz::as_text(data, size);

    if (auto decoded = base64url_decode(text)) {
        FUZZ_CHECK(base64url_encode(*decoded) == text);
    } else {
        FUZZ_CHECK(decoded.error().kind() == Base64Error::Kind::InvalidLength ||
                   decoded.error().position() < text.size());
    }

    const std::string encoded = base64url_encode(text);
    FUZZ_CHECK(encoded.find_first_of("+/=") == std::string::npos);
    auto back = base64url_decode(encoded);
    FUZZ_CHECK(back.has_value() && *back == text);
    return 0;
}
