// The token request: an access token for the device by the
// client-credentials grant, authenticated with a signed JWT client
// assertion, and the form and response formats it uses.
//
// No access token or assertion ever reaches a log line or an error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelvo_oidc/errors.hpp"
#include "zelvo_oidc/provider_metadata.hpp"

namespace zelvo_oidc {

// The whole token exchange, from connecting until the body is read.
inline constexpr std::chrono::seconds kTokenRequestTimeout{3};

// A successful token response. `access_token` is a credential: never log
// or print it.
struct DeviceTokenResponse {
    std::string access_token;
    std::string token_type;                   // any value ("Bearer" is usual)
    std::optional<std::uint64_t> expires_in;  // seconds
    std::optional<std::string> refresh_token;
    std::optional<std::string> scope;  // space-separated names
};

// One token request: POST to the metadata's token endpoint, exactly as it
// is written there, with the form of `token_request_body` as
// "application/x-www-form-urlencoded", no authorization header, redirects
// followed, 3 seconds for the whole exchange. Errors:
//   TokenRequestRequirements(MissingTokenEndpoint)  no token endpoint; nothing sent
//   TokenRequest("builder error ...")               the endpoint is not a usable URL
//   TokenRequest("error sending request for url (URL): cause")
//                                                   no answer ("operation timed out"
//                                                   when the 3 seconds ran out)
//   TokenRequest("HTTP status client error (401 Unauthorized) for url (URL)")
//                                                   status 400 to 599; the body of a
//                                                   400 or 401 gives the provider's
//                                                   reason, any other is not read
//   TokenRequest("error decoding response body: ...")
//                                                   see decode_token_response
[[nodiscard]] std::expected<DeviceTokenResponse, DeviceError> request_device_access_token(
    const ProviderMetadata& provider_metadata, std::string_view device_client_id,
    std::string_view device_jwt, const zelvo_platform::http::NetworkSettings& network);

// application/x-www-form-urlencoded: pairs "name=value" joined by "&";
// ASCII letters, digits and "*-._" stay, a space becomes "+", every other
// byte is %XX with upper-case hex digits.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields);

// The token request's form, fields in this order: grant_type
// (client_credentials), client_id, client_assertion_type
// (urn:ietf:params:oauth:client-assertion-type:jwt-bearer), client_assertion.
std::string token_request_body(std::string_view device_client_id, std::string_view device_jwt);

// Decodes a token response body: one JSON object with `access_token` and
// `token_type` (strings, required), `expires_in` (integer 0 to 2^64-1),
// `refresh_token` and `scope` (strings); null counts as absent for the
// optional ones, other members are ignored, a member given twice fails. The
// message never quotes a value of the body.
[[nodiscard]] std::expected<DeviceTokenResponse, std::string> decode_token_response(
    std::string_view body);

}  // namespace zelvo_oidc
