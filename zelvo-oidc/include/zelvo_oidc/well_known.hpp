// The provider's directory of applications: fetch it, find an entry by its
// client identifier, and turn the entry's host name into a base URL.
//
// The directory lives below the provider's issuer: the issuer text loses
// every trailing "/oidc" and gains "/applications/.well-known?limit=1000".
// One page is fetched (GET, "authorization: Bearer <token>", 30 seconds in
// total, 10 to connect); a status from 400 to 599 is an error, every other
// status (3xx included) has its body decoded strictly (see
// `decode_applications_well_known`). Debug lines go to target
// "zelvo_oidc::well_known".
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/http.hpp"
#include "platform/record_text.hpp"
#include "platform/url.hpp"
#include "platform/variant_error.hpp"
#include "zelvo_oidc/provider_metadata.hpp"

namespace zelvo_oidc {

inline constexpr std::chrono::seconds kDirectoryTimeout{30};
inline constexpr std::chrono::seconds kDirectoryConnectTimeout{10};

// The kind of an application; JSON strings in comments.
enum class ApplicationType {
    Server,            // "server"
    ServerMatrix,      // "server_matrix"
    ServerDiscourse,   // "server_discourse"
    ServerOauth2,      // "server_oauth2"
    ServerBlockchain,  // "server_blockchain"
    Client,            // "client"
    ClientOidc,        // "client_oidc"
    ClientKyc,         // "client_kyc"
};

// "ServerMatrix"
std::string_view enumerator_name(ApplicationType type);

class WellKnownApplicationsError;

// One directory entry. JSON keys are the field names; the optional fields
// from client_identifier on also accept their camel-case form
// ("clientIdentifier", "chainId", "contractCheckBalance", "isHidden").
struct ApplicationsWellKnown {
    std::string id;
    ApplicationType type = ApplicationType::Server;
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> ipv4;
    std::string hostname;
    std::optional<std::string> client_identifier;
    std::optional<std::string> chain_id;
    std::optional<std::string> contract_check_balance;
    std::optional<bool> is_hidden;

    // hostname_to_url(hostname, issuer_url).
    [[nodiscard]] std::expected<std::string, WellKnownApplicationsError> url(
        const zelvo_platform::Url& issuer_url) const;

    friend bool operator==(const ApplicationsWellKnown&, const ApplicationsWellKnown&) = default;
};

struct ApplicationsWellKnownResponse {
    std::vector<ApplicationsWellKnown> applications;  // in received order
    std::uint64_t total = 0;                          // kept, not used
};

// The cases of WellKnownApplicationsError.
struct WellKnownApplicationsErrorCases {
    // The request, its status or the decoding of the body failed.
    struct RequestError {
        zelvo_platform::http::Error error;
    };
    // A JSON decoding error on its own (the operations here report a body
    // that does not decode as a RequestError).
    struct DecodingError {
        std::string message;
    };
    // No entry has the client identifier looked for.
    struct NotFound {};
    // The entry's host name cannot start the service's URL; `reason` says
    // what it holds ("it holds user-info (@)").
    struct InvalidHostname {
        std::string hostname;
        std::string reason;
    };
    using Variant = std::variant<RequestError, DecodingError, NotFound, InvalidHostname>;
};

class WellKnownApplicationsError
    : public zelvo_platform::VariantError<WellKnownApplicationsError,
                                          WellKnownApplicationsErrorCases> {
  public:
    using VariantError::VariantError;

    // "Request error: HTTP status client error (404 Not Found) for url (...)",
    // "Decoding error: ...", "No application found",
    // "Invalid host name \"a@b\": it holds user-info (@)".
    std::string display() const;
    // RequestError(Error { ... }), DecodingError(Error("...")), NotFound,
    // InvalidHostname { hostname: "a@b", reason: "it holds user-info (@)" }
    zelvo_platform::Record to_record() const;
};

// The directory URL for a provider's issuer text: every trailing "/oidc"
// removed (a final "/" stays), then "/applications/.well-known?limit=1000".
std::string applications_well_known_url(std::string_view issuer);

// Decodes a directory body. The body is one JSON object (white space around
// it allowed, nothing after it) with "applications" (array of entries) and
// "total" (integer 0 to 2^64-1); unknown keys are ignored, a missing
// required key, a field given twice (also under both of its names), a value
// of the wrong type or a "type" outside the eight strings each fail the
// whole body. null leaves an optional field empty. The message names what
// was expected ("struct ApplicationsWellKnownResponse", "struct
// ApplicationsWellKnown", "variant identifier", "u64") and, for missing or
// repeated fields, the snake-case key.
[[nodiscard]] std::expected<ApplicationsWellKnownResponse, std::string>
decode_applications_well_known(std::string_view body);

// Fetches and decodes the directory. Every failure is a RequestError
// carrying the HTTP error: transport ("error sending request for url
// (...): ..."), status ("HTTP status client error (404 Not Found) for url
// (...)"), decoding ("error decoding response body: ..."), or a token that
// is not a valid header value ("builder error ...", nothing sent).
[[nodiscard]] std::expected<ApplicationsWellKnownResponse, WellKnownApplicationsError>
get_applications_well_known(const ProviderMetadata& provider_metadata,
                            std::string_view device_access_token,
                            const zelvo_platform::http::NetworkSettings& network);

// The first entry, in directory order, whose client identifier is present
// and equal byte for byte to `client_identifier`. When none matches, writes
// the debug line "No application found with client_identifier '<id>'.
// Available applications: <entries in their debug layout>" and returns
// NotFound. Errors of the fetch come back unchanged.
[[nodiscard]] std::expected<ApplicationsWellKnown, WellKnownApplicationsError>
get_well_known_application_by_client_identifier(
    const ProviderMetadata& provider_metadata, std::string_view device_access_token,
    std::string_view client_identifier, const zelvo_platform::http::NetworkSettings& network);

// "https://" + hostname when the issuer URL's scheme is https (in any
// letter case: "HTTPS://..." gets https too), else "http://" +
// hostname. The host name is used as given, a port or a path after it
// included. The URL receives bearer tokens, so a
// host name that could send them elsewhere or be read differently by a URL
// parser is InvalidHostname: one holding user-info ("@"), white space,
// control characters, "?", "#" or "\".
[[nodiscard]] std::expected<std::string, WellKnownApplicationsError> hostname_to_url(
    std::string_view hostname, const zelvo_platform::Url& issuer_url);

// How an entry shows itself in record text, fields in declared order: text
// quoted, the type by its enumerator name (`ServerMatrix`), an optional
// value as None or Some(value). In the multi-line layout, four spaces a
// level:
//   ApplicationsWellKnown {
//       id: "a",
//       type: Server,
//       ...
//       client_identifier: Some(
//           "stats-api",
//       ),
//       chain_id: None,
//       ...
//   }
zelvo_platform::Record to_record(const ApplicationsWellKnown& application);

// The entries as a multi-line list, each entry indented by four spaces and
// followed by a comma; an empty list is "[]".
std::string debug_text(const std::vector<ApplicationsWellKnown>& applications);

}  // namespace zelvo_oidc
