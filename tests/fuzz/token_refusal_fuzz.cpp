// The token refusal's reader: the reason and the warning are given for the
// same bodies; neither holds a control character; the description, a quoted
// literal at the end of both, holds no word that could be a credential (a
// run of 24 base64 characters or more, or one starting as a JWT does). The
// seeds hold such words in their descriptions so the fuzzer mutates around
// them.
#include <optional>
#include <string>

#include "tests/fuzz/fuzz_support.hpp"
#include "zelvo_oidc/provider_hints.hpp"

namespace {

bool base64_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '+' || c == '/' || c == '=' || c == '.';
}

// Whether the quoted literal `text` holds no credential-like word. An escape
// ("\n", "\u{b}") parts words as the character it stands for did.
bool credential_free(std::string_view text) {
    // The mark of a description cut at its cap is no part of a word.
    if (text.ends_with("...\""))
        text.remove_suffix(4);
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
            if (i < text.size() && text[i] == 'u')
                i = text.find('}', i);
            if (i == std::string_view::npos)
                return false;  // an escape never closed
            run = 0;
            continue;
        }
        if (!base64_character(text[i])) {
            run = 0;
            continue;
        }
        if (run == 0 && text.substr(i).starts_with("eyJ"))
            return false;
        if (++run >= 24)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body = zelvo_fuzz::as_text(data, size);
    const auto reason = zelvo_oidc::token_refusal_reason(body);
    const auto warning = zelvo_oidc::token_refusal_warning(400, body);
    FUZZ_CHECK(reason.has_value() == warning.has_value());
    if (!reason)
        return 0;
    for (const std::string* text : {&*reason, &*warning}) {
        for (char c : *text)
            FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    }
    FUZZ_CHECK(warning->starts_with("The provider refused the token request ("));
    // A reason ends in a quote only when it has a description, which ends
    // both texts alike. A description can itself end in the words that lead
    // it in the warning: the last start that makes a whole literal is its own.
    if (!reason->ends_with('"'))
        return 0;
    const std::string lead = ", error_description ";
    std::optional<std::string> description;
    for (auto at = warning->rfind(lead); at != std::string::npos && !description;
         at = at == 0 ? std::string::npos : warning->rfind(lead, at - 1)) {
        const std::string candidate = warning->substr(at + lead.size());
        if (candidate.size() >= 2 && candidate.front() == '"' && reason->ends_with(" " + candidate))
            description = candidate;
    }
    FUZZ_CHECK(description.has_value());
    FUZZ_CHECK(credential_free(*description));
    return 0;
}
