// Discovery documents and JWK sets: the members an accepted document was
// read into, written again as a document of their own, decode to the same
// metadata; an accepted JWK set is the body as received, and that body is
// an object whose "keys" are objects with a string "kty".
#include <nlohmann/json.hpp>

#include "tests/fuzz/fuzz_support.hpp"
#include "zelvo_oidc/oidc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelvo_oidc;
    const std::string_view body = zelvo_fuzz::as_text(data, size);

    if (auto metadata = decode_discovery_document(body)) {
        nlohmann::json written = {
            {"issuer", metadata->issuer},
            {"authorization_endpoint", metadata->authorization_endpoint},
            {"jwks_uri", metadata->jwks_uri},
            {"response_types_supported", metadata->response_types_supported},
            {"subject_types_supported", metadata->subject_types_supported},
            {"id_token_signing_alg_values_supported",
             metadata->id_token_signing_alg_values_supported},
        };
        if (metadata->token_endpoint)
            written["token_endpoint"] = *metadata->token_endpoint;
        std::string text;
        try {
            text = written.dump();
        } catch (const nlohmann::json::type_error&) {
            // A member whose text is not valid UTF-8 cannot be written again.
        }
        if (!text.empty()) {
            auto again = decode_discovery_document(text);
            FUZZ_CHECK(again.has_value());
            FUZZ_CHECK(again->issuer == metadata->issuer);
            FUZZ_CHECK(again->authorization_endpoint == metadata->authorization_endpoint);
            FUZZ_CHECK(again->token_endpoint == metadata->token_endpoint);
            FUZZ_CHECK(again->jwks_uri == metadata->jwks_uri);
            FUZZ_CHECK(again->response_types_supported == metadata->response_types_supported);
            FUZZ_CHECK(again->subject_types_supported == metadata->subject_types_supported);
            FUZZ_CHECK(again->id_token_signing_alg_values_supported ==
                       metadata->id_token_signing_alg_values_supported);
        }
    }

    if (auto jwks = decode_jwk_set(body)) {
        FUZZ_CHECK(jwks->json == body);
        const auto parsed = nlohmann::json::parse(body, nullptr, false);
        if (!parsed.is_discarded()) {
            FUZZ_CHECK(parsed.is_object() && parsed.contains("keys") && parsed["keys"].is_array());
            for (const auto& key : parsed["keys"])
                FUZZ_CHECK(key.is_object() && key.contains("kty") && key["kty"].is_string());
        }
    }
    return 0;
}
