// The OpenID Provider Metadata found by discovery, with the provider's JWK
// set. Only `issuer` and `token_endpoint` are read by the device code.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zelvo_oidc {

// A JWK set (RFC 7517) as the provider published it: its JSON text. Nothing
// in the device code reads its keys.
struct JwkSet {
    std::string json;

    friend bool operator==(const JwkSet&, const JwkSet&) = default;
};

struct ProviderMetadata {
    std::string issuer;
    std::string authorization_endpoint;
    std::optional<std::string> token_endpoint;
    std::string jwks_uri;
    std::vector<std::string> response_types_supported;
    std::vector<std::string> subject_types_supported;
    std::vector<std::string> id_token_signing_alg_values_supported;
    // The JWK set fetched from jwks_uri.
    JwkSet jwks;
};

}  // namespace zelvo_oidc
