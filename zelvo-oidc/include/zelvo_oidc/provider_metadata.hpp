// The OpenID Provider Metadata found by discovery, with the provider's JWK
// set. Only `issuer` and `token_endpoint` are read by the device code; the
// rest is kept as the provider published it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelvo_oidc {

struct ProviderMetadata {
    std::string issuer;
    std::string authorization_endpoint;
    std::optional<std::string> token_endpoint;
    std::string jwks_uri;
    std::vector<std::string> response_types_supported;
    std::vector<std::string> subject_types_supported;
    std::vector<std::string> id_token_signing_alg_values_supported;
    // The whole discovery document and the JWK set fetched from jwks_uri.
    nlohmann::json document;
    nlohmann::json jwks;
};

}  // namespace zelvo_oidc
