// The strict JSON reader: it accepts exactly what a conforming JSON parser
// (nlohmann) accepts, less documents nested deeper than its limit or of
// more values than its cap; what it
// reads, printed again, reads back as the same values in the same order;
// and its messages never quote the input.
#include <nlohmann/json.hpp>

#include "tests/fuzz/fuzz_support.hpp"
#include "tests/fuzz/json_print.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace json = zelvo_oidc::json;
    const std::string_view text = zelvo_fuzz::as_text(data, size);
    const bool conforming = nlohmann::json::accept(text);

    auto node = json::parse(text);
    if (!node) {
        const std::string& message = node.error();
        FUZZ_CHECK(!conforming || message.starts_with("recursion limit exceeded") ||
                   message.starts_with("too many values: "));
        const bool known = message.starts_with("EOF while parsing a value at line ") ||
                           message.starts_with("syntax error at line ") ||
                           message.starts_with("trailing characters at line ") ||
                           message.starts_with("recursion limit exceeded at line ") ||
                           message == "too many values: more than 100000 in one document";
        FUZZ_CHECK(known);
        return 0;
    }
    FUZZ_CHECK(conforming);
    FUZZ_CHECK(!json::describe(*node).empty());
    if (zelvo_fuzz::printable(*node)) {
        std::string printed;
        zelvo_fuzz::print_json(*node, printed);
        auto again = json::parse(printed);
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(zelvo_fuzz::same_json(*node, *again));
    }
    return 0;
}
