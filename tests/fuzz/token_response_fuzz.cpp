// Token response bodies: an accepted body's fields, written again as JSON,
// decode to the same response; a refused body's message never quotes a
// value of the body (it may carry an access token). The seeds hold the
// marker "SECRET" in their values so the fuzzer mutates around it.
#include <nlohmann/json.hpp>

#include "tests/fuzz/fuzz_support.hpp"
#include "zelvo_oidc/oidc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelvo_oidc;
    const std::string_view body = zelvo_fuzz::as_text(data, size);

    auto token = decode_token_response(body);
    if (!token) {
        FUZZ_CHECK(token.error().find("SECRET") == std::string::npos);
        return 0;
    }
    nlohmann::ordered_json json = {{"access_token", token->access_token},
                                   {"token_type", token->token_type}};
    if (token->expires_in)
        json["expires_in"] = *token->expires_in;
    if (token->refresh_token)
        json["refresh_token"] = *token->refresh_token;
    if (token->scope)
        json["scope"] = *token->scope;
    auto again = decode_token_response(json.dump());
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->access_token == token->access_token);
    FUZZ_CHECK(again->token_type == token->token_type);
    FUZZ_CHECK(again->expires_in == token->expires_in);
    FUZZ_CHECK(again->refresh_token == token->refresh_token);
    FUZZ_CHECK(again->scope == token->scope);
    return 0;
}
