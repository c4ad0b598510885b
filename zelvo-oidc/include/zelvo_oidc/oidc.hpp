// The device client: provider discovery, and access tokens by the
// client-credentials grant with a signed JWT client assertion.
//
// Every token request signs a new assertion and opens a new connection;
// nothing is cached, shared or retried, so the client may be used from
// several threads at once. No access token, assertion or key ever reaches
// a log line or an error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http.hpp"
#include "zelvo_oidc/device_key.hpp"
#include "zelvo_oidc/errors.hpp"
#include "zelvo_oidc/provider_metadata.hpp"

namespace zelvo_oidc {

// The whole token exchange, from connecting until the body is read.
inline constexpr std::chrono::seconds kTokenRequestTimeout{3};
// Each of the two discovery requests: in total, and to connect.
inline constexpr std::chrono::seconds kDiscoveryTimeout{30};
inline constexpr std::chrono::seconds kDiscoveryConnectTimeout{10};

// A successful token response. `access_token` is a credential: never log
// or print it.
struct DeviceTokenResponse {
    std::string access_token;
    std::string token_type;                   // any value ("Bearer" is usual)
    std::optional<std::uint64_t> expires_in;  // seconds
    std::optional<std::string> refresh_token;
    std::optional<std::string> scope;  // space-separated names
};

// The device client, filled field by field once at start-up and read-only
// afterwards.
struct OpenIdconnectClient {
    // Lower-case hyphenated UUID text: `iss` and `sub` of the assertion and
    // the `client_id` of the token request.
    std::string client_id;
    // The configured issuer URL; held, not read.
    std::string issuer_url;
    // A JWK set of the issuer; always absent here and never read.
    std::optional<nlohmann::json> issuer_jwks;
    // From discovery: `issuer` is the assertion's audience, `token_endpoint`
    // where tokens are requested.
    ProviderMetadata provider_metadata;
    // Signs every assertion.
    SigningKey private_key;

    // A new token: request_device_access_token().
    [[nodiscard]] std::expected<DeviceTokenResponse, DeviceError> device_access_token() const;
    // Signs a new assertion (device_jwt) and performs one token request
    // with it (the free request_device_access_token).
    [[nodiscard]] std::expected<DeviceTokenResponse, DeviceError> request_device_access_token()
        const;
    // make_device_jwt with this client's identifier, metadata and key.
    [[nodiscard]] std::expected<std::string, DeviceError> device_jwt() const;
};

// client.device_access_token().
[[nodiscard]] std::expected<DeviceTokenResponse, DeviceError> device_access_token(
    const OpenIdconnectClient& client);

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
//                                                   status 400 to 599 (body not read)
//   TokenRequest("error decoding response body: ...")
//                                                   see decode_token_response
[[nodiscard]] std::expected<DeviceTokenResponse, DeviceError> request_device_access_token(
    const ProviderMetadata& provider_metadata, std::string_view device_client_id,
    std::string_view device_jwt);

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

// ---- discovery ------------------------------------------------------------

// Why discovery failed.
class DiscoveryError {
  public:
    // A request could not be built or got no answer.
    struct Request {
        zelvo_platform::http::Error error;
    };
    // An answer other than 200 (redirects are not followed).
    struct Status {
        zelvo_platform::http::Error error;
    };
    // A content type that is not one of the accepted media types.
    struct ContentType {
        std::string url;
        std::string content_type;
    };
    // A body that is not the expected JSON document.
    struct Document {
        std::string url;
        std::string message;
    };
    // The document's issuer differs from the issuer URL.
    struct IssuerMismatch {
        std::string expected;
        std::string found;
    };
    using Variant = std::variant<Request, Status, ContentType, Document, IssuerMismatch>;

    template <typename V>
    DiscoveryError(V value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose

    const Variant& value() const { return value_; }
    template <typename V>
    const V* get_if() const {
        return std::get_if<V>(&value_);
    }

    // The reason in one line, e.g. "HTTP status client error (404 Not Found)
    // for url (...)", "unexpected content type \"text/html\" for url (...)",
    // "invalid document from url (...): missing field `jwks_uri`",
    // "issuer mismatch: expected \"https://a/oidc\", found \"https://a/oidc/\"".
    std::string display() const;
    // "Failed to discover OIDC metadata: " and the variant with its cause,
    // e.g. "Failed to discover OIDC metadata: IssuerMismatch { expected:
    // \"https://a/oidc\", found: \"https://a/oidc/\" }".
    std::string diagnostic() const;

  private:
    Variant value_;
};

// The issuer URL followed by ".well-known/openid-configuration", with a "/"
// between them unless the issuer URL ends in one.
std::string openid_configuration_url(std::string_view issuer_url);

// Decodes a discovery document body (steps 2 below): the metadata, with the
// whole document kept in `document`. The message is the JSON reader's or
// the field's ("missing field `jwks_uri`").
[[nodiscard]] std::expected<ProviderMetadata, std::string> decode_discovery_document(
    std::string_view body);

// Decodes a JWK set body (step 4 below): the set as received.
[[nodiscard]] std::expected<nlohmann::json, std::string> decode_jwk_set(std::string_view body);

// OpenID Connect discovery of `issuer_url`:
//   1. GET openid_configuration_url(issuer_url) with "accept:
//      application/json", redirects not followed; the status must be 200
//      and a content type, if given, "application/json" (parameters and
//      letter case ignored);
//   2. the document must be a JSON object with `issuer`,
//      `authorization_endpoint`, `jwks_uri` (strings),
//      `response_types_supported`, `subject_types_supported`,
//      `id_token_signing_alg_values_supported` (arrays of strings);
//      `token_endpoint` is an optional string;
//   3. `issuer` must equal `issuer_url` character for character;
//   4. the JWK set at `jwks_uri` is fetched the same way (media type
//      "application/json" or "application/jwk-set+json") and must be an
//      object whose "keys" is an array of objects with a string "kty".
// Each request gives up after 30 seconds (10 to connect).
[[nodiscard]] std::expected<ProviderMetadata, DiscoveryError> discover_provider_metadata(
    std::string_view issuer_url);

}  // namespace zelvo_oidc
