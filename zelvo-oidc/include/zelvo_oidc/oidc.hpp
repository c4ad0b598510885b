// The device client: built once at start-up from the provider found by
// discovery (discovery.hpp) and the device's key, it gets access tokens by
// the token request (token_request.hpp).
//
// Every token request signs a new assertion and opens a new connection;
// nothing is cached, shared or retried, so the client may be used from
// several threads at once. No access token, assertion or key ever reaches
// a log line or an error text.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "platform/network_settings.hpp"
#include "zelvo_oidc/device_key.hpp"
#include "zelvo_oidc/discovery.hpp"
#include "zelvo_oidc/errors.hpp"
#include "zelvo_oidc/provider_metadata.hpp"
#include "zelvo_oidc/token_request.hpp"

namespace zelvo_oidc {

// The device client, filled field by field once at start-up and read-only
// afterwards.
struct OpenIdconnectClient {
    // Lower-case hyphenated UUID text: `iss` and `sub` of the assertion and
    // the `client_id` of the token request.
    std::string client_id;
    // From discovery: `issuer` is the assertion's audience, `token_endpoint`
    // where tokens are requested.
    ProviderMetadata provider_metadata;
    // Signs every assertion.
    SigningKey private_key;
    // The proxies and trusted certificates of the token requests.
    zelvo_platform::http::NetworkSettings network = {};

    // A new token: signs a new assertion (make_device_jwt with this client's
    // identifier, metadata and key) and performs one token request with it
    // (request_device_access_token).
    [[nodiscard]] std::expected<DeviceTokenResponse, DeviceError> device_access_token() const;
};

}  // namespace zelvo_oidc
