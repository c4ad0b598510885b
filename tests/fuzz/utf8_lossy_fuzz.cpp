// utf8_lossy always gives well-formed UTF-8, leaves well-formed input as it
// is, and agrees with the product's own UTF-8 check.
#include "platform/text.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelvo_platform;
    const std::string_view bytes = zelvo_fuzz::as_text(data, size);
    const bool valid = zelvo_fuzz::well_formed_utf8(bytes);
    FUZZ_CHECK(is_valid_utf8(bytes) == valid);

    const std::string lossy = utf8_lossy(bytes);
    FUZZ_CHECK(zelvo_fuzz::well_formed_utf8(lossy));
    if (valid)
        FUZZ_CHECK(lossy == bytes);
    else
        FUZZ_CHECK(lossy.find("\xEF\xBF\xBD") != std::string::npos);
    // Repairing twice changes nothing more.
    FUZZ_CHECK(utf8_lossy(lossy) == lossy);
    return 0;
}
