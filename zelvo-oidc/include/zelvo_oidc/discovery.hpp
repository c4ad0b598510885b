// Provider discovery (OpenID Connect Discovery 1.0): the provider metadata
// of an issuer, with the provider's JWK set.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/http_error.hpp"
#include "platform/network_settings.hpp"
#include "platform/record_text.hpp"
#include "platform/url.hpp"
#include "platform/variant_error.hpp"
#include "zelvo_oidc/provider_metadata.hpp"

namespace zelvo_oidc {

// Each of the two discovery requests: in total, and to connect.
inline constexpr std::chrono::seconds kDiscoveryTimeout{30};
inline constexpr std::chrono::seconds kDiscoveryConnectTimeout{10};

// The cases of DiscoveryError.
struct DiscoveryErrorCases {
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
    // An endpoint the agent would reach with a weaker scheme than the
    // issuer's (an assertion sent in clear to an https provider).
    struct InsecureEndpoint {
        std::string endpoint;  // the member's name: "token_endpoint"
        std::string url;       // without user-info
        std::string reason;
    };
    using Variant =
        std::variant<Request, Status, ContentType, Document, IssuerMismatch, InsecureEndpoint>;
};

// Why discovery failed.
class DiscoveryError : public zelvo_platform::VariantError<DiscoveryError, DiscoveryErrorCases> {
  public:
    using VariantError::VariantError;

    // The reason in one line, e.g. "HTTP status client error (404 Not Found)
    // for url (...)", "unexpected content type \"text/html\" for url (...)",
    // "invalid document from url (...): missing field `jwks_uri`",
    // "issuer mismatch: expected \"https://a/oidc\", found \"https://a/oidc/\"".
    std::string display() const;
    // In place of the plain record: "Failed to discover OIDC metadata: " and
    // the variant's record, e.g.
    // "Failed to discover OIDC metadata: IssuerMismatch { expected:
    // \"https://a/oidc\", found: \"https://a/oidc/\" }".
    std::string diagnostic() const;
    // The variant with its cause: IssuerMismatch { expected: ..., found: ... },
    // Request(Error { ... }).
    zelvo_platform::Record to_record() const;
};

// The issuer URL followed by ".well-known/openid-configuration", with a "/"
// between them unless the issuer URL ends in one.
std::string openid_configuration_url(std::string_view issuer_url);

// Whether the endpoint `url` published as member `endpoint` may be reached
// from an issuer at `issuer_url`: refused (InsecureEndpoint) when its scheme,
// compared without letter case, is weaker than the issuer's (https over
// http over any other scheme or none). An http issuer takes https and http
// endpoints; an https issuer takes https ones only.
[[nodiscard]] std::expected<void, DiscoveryError> check_endpoint_scheme(
    const zelvo_platform::Url& issuer_url, std::string_view endpoint, std::string_view url);

// Decodes a discovery document body (step 2 below): the metadata, its JWK
// set left empty. The message is the JSON reader's or the field's ("missing
// field `jwks_uri`").
[[nodiscard]] std::expected<ProviderMetadata, std::string> decode_discovery_document(
    std::string_view body);

// Checks a JWK set body (step 4 below) and gives the set as received.
[[nodiscard]] std::expected<JwkSet, std::string> decode_jwk_set(std::string_view body);

// What discovery found: the metadata, and the time of the provider's clock
// as the Date of its discovery document's response gave it (nothing when
// that response carried no Date of the preferred form).
struct Discovery {
    ProviderMetadata metadata;
    std::optional<std::chrono::sys_seconds> provider_time;
    // What the first request measured of the link to the provider.
    zelvo_platform::http::LinkTimes link = {};
};

// OpenID Connect discovery of `issuer_url`:
//   1. GET openid_configuration_url(issuer_url.text()) with "accept:
//      application/json", redirects not followed; the status must be 200
//      and a content type, if given, "application/json" (parameters and
//      letter case ignored);
//   2. the document must be a JSON object with `issuer`,
//      `authorization_endpoint`, `jwks_uri` (strings),
//      `response_types_supported`, `subject_types_supported`,
//      `id_token_signing_alg_values_supported` (arrays of strings);
//      `token_endpoint` is an optional string;
//   3. `issuer` must equal the issuer URL's text character for character,
//      and `jwks_uri` and `token_endpoint` must pass check_endpoint_scheme;
//   4. the JWK set at `jwks_uri` is fetched the same way (media type
//      "application/json" or "application/jwk-set+json") and must be an
//      object whose "keys" is an array of objects with a string "kty".
// Each request gives up after 30 seconds (10 to connect), and goes through
// `network`'s proxies, trusting its certificates.
[[nodiscard]] std::expected<Discovery, DiscoveryError> discover_provider(
    const zelvo_platform::Url& issuer_url, const zelvo_platform::http::NetworkSettings& network);

// `discover_provider` without the provider's time.
[[nodiscard]] std::expected<ProviderMetadata, DiscoveryError> discover_provider_metadata(
    const zelvo_platform::Url& issuer_url, const zelvo_platform::http::NetworkSettings& network);

}  // namespace zelvo_oidc
