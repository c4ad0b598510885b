// Discovery documents and JWK sets: an accepted document keeps what it read
// in the copy it holds, and that copy, written again, decodes to the same
// metadata; the same for an accepted JWK set.
#include <nlohmann/json.hpp>

#include "tests/fuzz/fuzz_support.hpp"
#include "zelvo_oidc/oidc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelvo_oidc;
    const std::string_view body = zelvo_fuzz::as_text(data, size);

    if (auto metadata = decode_discovery_document(body)) {
        FUZZ_CHECK(metadata->document.is_object());
        FUZZ_CHECK(metadata->document.value("issuer", "") == metadata->issuer);
        auto again = decode_discovery_document(metadata->document.dump());
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(again->issuer == metadata->issuer);
        FUZZ_CHECK(again->authorization_endpoint == metadata->authorization_endpoint);
        FUZZ_CHECK(again->token_endpoint == metadata->token_endpoint);
        FUZZ_CHECK(again->jwks_uri == metadata->jwks_uri);
        FUZZ_CHECK(again->response_types_supported == metadata->response_types_supported);
        FUZZ_CHECK(again->subject_types_supported == metadata->subject_types_supported);
        FUZZ_CHECK(again->id_token_signing_alg_values_supported ==
                   metadata->id_token_signing_alg_values_supported);
        FUZZ_CHECK(again->document == metadata->document);
    }

    if (auto jwks = decode_jwk_set(body)) {
        FUZZ_CHECK(jwks->is_object() && jwks->at("keys").is_array());
        for (const auto& key : jwks->at("keys"))
            FUZZ_CHECK(key.is_object() && key.at("kty").is_string());
        auto again = decode_jwk_set(jwks->dump());
        FUZZ_CHECK(again.has_value() && *again == *jwks);
    }
    return 0;
}
