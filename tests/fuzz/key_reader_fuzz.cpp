// Key file content: an accepted key signs, giving the same non-empty
// signature each time (RS256 is deterministic); a refused one is always the
// one invalid-format report, whose texts carry nothing of the input.
#include "tests/fuzz/fuzz_support.hpp"
#include "zelvo_oidc/device_key.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelvo_oidc;
    auto key = bytes_to_encoding_key(std::string(zelvo_fuzz::as_text(data, size)));
    if (!key) {
        FUZZ_CHECK(key.error().is_invalid_key_format());
        FUZZ_CHECK(key.error().display() ==
                   "Invalid key format - ensure the file contains a valid RSA PEM key");
        FUZZ_CHECK(key.error().diagnostic() == "InvalidKeyFormat");
        return 0;
    }
    auto first = key->sign_rs256("header.payload");
    auto second = key->sign_rs256("header.payload");
    FUZZ_CHECK(first.has_value() && second.has_value());
    FUZZ_CHECK(!first->empty() && *first == *second);
    return 0;
}
