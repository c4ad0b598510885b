// UUID text: an accepted text names the same value as its canonical form,
// whose digits are the text's digits in lower case; any 16 bytes survive the
// canonical text.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/uuid.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using zelvo_platform::Uuid;
    const std::string_view text = zelvo_fuzz::as_text(data, size);

    if (auto uuid = Uuid::parse(text)) {
        const std::string canonical = uuid->to_string();
        FUZZ_CHECK(canonical.size() == 36);
        auto again = Uuid::parse(canonical);
        FUZZ_CHECK(again.has_value() && *again == *uuid);

        // The 32 digits of the text, whatever its form, in lower case.
        std::string digits;
        std::string_view body = text;
        if (body.starts_with("urn:uuid:"))
            body.remove_prefix(9);
        for (char c : body) {
            if (std::isxdigit(static_cast<unsigned char>(c)))
                digits.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        }
        std::string canonical_digits = canonical;
        std::erase(canonical_digits, '-');
        FUZZ_CHECK(digits == canonical_digits);
    } else {
        FUZZ_CHECK(!uuid.error().display().empty());
    }

    if (size >= 16) {
        Uuid::Bytes bytes;
        std::memcpy(bytes.data(), data, 16);
        auto back = Uuid::parse(Uuid(bytes).to_string());
        FUZZ_CHECK(back.has_value() && back->bytes() == bytes);
    }
    return 0;
}
