/*
 * Fetches the list of applications an issuer publishes, decodes the JSON into typed entries, finds
 * one by its client identifier and turns a host name into a service URL. A lookup runs from the
 * issuer URL through one HTTP request, which is given the decoder for the body, to a linear search
 * of the result. Decoding does not check host names; that happens when a URL is built from one.
 * One table of application types serves both the decoder and the diagnostic text. Failures are
 * returned as values, and the record functions turn entries and errors into diagnostic text.
 */
#include "zelvo_oidc/well_known.hpp"

#include <array>
#include <functional>
#include <utility>

#include "json_reader.hpp"
#include "platform/log.hpp"
#include "platform/text_format.hpp"

namespace zelvo_oidc {

namespace http = zelvo_platform::http;
using json::Node;
using zelvo_platform::Record;

namespace {

constexpr std::string_view kTarget = "zelvo_oidc::well_known";

// One row ties an enumerator to its two spellings: `json` is compared with the received text,
// `enumerator` goes into diagnostic text.
struct TypeName {
    ApplicationType type;
    std::string_view enumerator;
    std::string_view json;
};

// A type without a row here is refused by read_type and printed as "Unknown". The size must match
// the rows: one too large would add a row with an empty `json`, which an empty string in the input
// would match. The row order is also the order of names in read_type's error message.
constexpr std::array<TypeName, 8> kTypes = {{
    {ApplicationType::Server, "Server", "server"},
    {ApplicationType::ServerMatrix, "ServerMatrix", "server_matrix"},
    {ApplicationType::ServerDiscourse, "ServerDiscourse", "server_discourse"},
    {ApplicationType::ServerOauth2, "ServerOauth2", "server_oauth2"},
    {ApplicationType::ServerBlockchain, "ServerBlockchain", "server_blockchain"},
    {ApplicationType::Client, "Client", "client"},
    {ApplicationType::ClientOidc, "ClientOidc", "client_oidc"},
    {ApplicationType::ClientKyc, "ClientKyc", "client_kyc"},
}};

// ---- decoding -----------------------------------------------------------------

using json::field;
using json::Field;
using json::invalid_type;
using json::read_struct;
using json::Result;

// The match is exact, letter case included: "server" is accepted, "Server" is not. `out` is
// written only on a match, so after an error it keeps its earlier value.
Result read_type(const Node& node, ApplicationType& out) {
    if (node.kind != Node::Kind::String) {
        return std::unexpected(invalid_type(node, "variant identifier"));
    }
    for (const TypeName& t : kTypes) {
        if (t.json == node.text) {
            out = t.type;
            return {};
        }
    }
    // The peer's text escaped and quoted, as in every other message: a line
    // break in it must not start a forged log line.
    std::string message =
        "unknown variant " + zelvo_platform::debug_quote(node.text) + ", expected one of ";
    // The separator goes before each name but the first, so the list starts `server`,
    // `server_matrix` and ends without a comma.
    for (std::size_t i = 0; i < kTypes.size(); ++i) {
        if (i > 0)
            message += ", ";
        message += "`" + std::string(kTypes[i].json) + "`";
    }
    return std::unexpected(message);
}

// The table ties JSON names to members of `entry`, so a successful read fills the caller's object
// directly. `type` needs read_type as its reader because its text must be mapped to an enumerator.
Result read_entry(const Node& node, ApplicationsWellKnown& entry) {
    const Field fields[] = {
        field("id", entry.id),
        field("type", entry.type, read_type),
        field("name", entry.name),
        field("description", entry.description),
        field("ipv4", entry.ipv4),
        field("hostname", entry.hostname),
        field("client_identifier", entry.client_identifier, "clientIdentifier"),
        field("chain_id", entry.chain_id, "chainId"),
        field("contract_check_balance", entry.contract_check_balance, "contractCheckBalance"),
        field("is_hidden", entry.is_hidden, "isHidden"),
    };
    return read_struct(node, "ApplicationsWellKnown", fields);
}

// One bad entry fails the whole list. `out` then still holds the entries read before it, so a
// caller must not use it after an error.
Result read_entries(const Node& node, std::vector<ApplicationsWellKnown>& out) {
    if (node.kind != Node::Kind::Array)
        return std::unexpected(invalid_type(node, "a sequence"));
    out.clear();
    out.reserve(node.items.size());
    // `entry` is created anew for each item, so an optional value set by one item cannot carry
    // over to the next.
    for (const Node& item : node.items) {
        ApplicationsWellKnown entry;
        if (auto ok = read_entry(item, entry); !ok)
            return ok;
        out.push_back(std::move(entry));
    }
    return {};
}

// ---- record text ---------------------------------------------------------------

Record optional_record(const std::optional<std::string>& value) {
    // Absent and empty stay distinguishable: no value gives None, an empty string gives Some with
    // an empty quoted text.
    return value ? Record::tuple("Some").item(Record::quoted(*value)) : Record::atom("None");
}

Record optional_record(const std::optional<bool>& value) {
    // `value` tests only whether a bool is present; `*value` is the bool itself. A stored false
    // therefore prints as Some(false), not None.
    return value ? Record::tuple("Some").item(Record::atom(*value ? "true" : "false"))
                 : Record::atom("None");
}

// ---- host names ------------------------------------------------------------------

// The code point that starts at `text[at]`, and its length in bytes. A byte
// that does not start a well-formed sequence of up to three bytes is U+FFFD
// (four-byte sequences hold nothing a host name is checked for).
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t at) {
    // `char` may be signed, which would make bytes from 0x80 up negative and break the range
    // checks below.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    // The bounds check comes first, so a sequence cut off at the end of the text is never read
    // past its end.
    const auto continuation = [&](std::size_t i) {
        return at + i < text.size() && (byte(i) & 0xC0) == 0x80;
    };
    const unsigned char lead = byte(0);
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII. Example:
    // C2 A0 gives (0x02 << 6) | 0x20 = 0xA0, the no-break space.
    if (lead >= 0xC2 && lead <= 0xDF && continuation(1)) {
        return {static_cast<char32_t>(((lead & 0x1F) << 6) | (byte(1) & 0x3F)), 2};
    }
    if (lead >= 0xE0 && lead <= 0xEF && continuation(1) && continuation(2)) {
        // Example: E2 80 A8 gives 0x2000 | 0 | 0x28 = 0x2028, the line separator.
        return {static_cast<char32_t>(((lead & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) |
                                      (byte(2) & 0x3F)),
                3};
    }
    // The length is 1 even for a bad byte, so the caller's loop always advances. A four-byte
    // character comes out as four U+FFFD, which hostname_fault lets pass.
    return {lead < 0x80 ? lead : char32_t{0xFFFD}, 1};
}

// White space of Unicode, ASCII included.
bool is_white_space(char32_t c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Why `hostname` cannot follow the scheme of the service's URL, or nothing
// when it can. A port and a path stay allowed; refused is whatever would send
// the bearer tokens to another host or let a URL parser read the text
// differently from what it shows.
std::optional<std::string> hostname_fault(std::string_view hostname) {
    // Steps by code point, not by byte: in C3 85 (U+00C5) the second byte alone would look like
    // the control character 0x85. The first fault in the text decides the reason.
    for (std::size_t at = 0; at < hostname.size();) {
        const auto [c, length] = code_point_at(hostname, at);
        at += length;
        if (c == '@') {
            return "it holds user-info (@)";
        }
        if (is_white_space(c)) {
            return "it holds white space";
        }
        // Tab, line breaks and 0x85 were already reported as white space, so this catches the
        // rest, such as NUL, escape and 0x7F.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            return "it holds a control character";
        }
        // After a query or fragment mark, a path appended to the URL would no longer count as
        // path.
        if (c == '?') {
            return "it holds a query (?)";
        }
        if (c == '#') {
            return "it holds a fragment (#)";
        }
        // Some URL parsers read a backslash as a slash, which would end the host earlier than the
        // text suggests.
        if (c == '\\') {
            return "it holds a backslash (\\)";
        }
    }
    return std::nullopt;
}

}  // namespace

std::string_view enumerator_name(ApplicationType type) {
    for (const TypeName& t : kTypes) {
        if (t.type == type)
            return t.enumerator;
    }
    return "Unknown";
}

std::expected<std::string, WellKnownApplicationsError> ApplicationsWellKnown::url(
    const zelvo_platform::Url& issuer_url) const {
    return hostname_to_url(hostname, issuer_url);
}

std::string WellKnownApplicationsError::display() const {
    // The result type is spelled out because the handlers differ: NotFound yields a plain literal,
    // the others a std::string.
    return visit<std::string>(
        [](const RequestError& e) { return "Request error: " + e.error.display(); },
        [](const DecodingError& e) { return "Decoding error: " + e.message; },
        [](const NotFound&) { return "No application found"; },
        [](const InvalidHostname& e) {
            return "Invalid host name " + zelvo_platform::debug_quote(e.hostname) + ": " + e.reason;
        });
}

Record WellKnownApplicationsError::to_record() const {
    return visit<Record>(
        [](const RequestError& e) {
            return Record::tuple("RequestError").item(e.error.to_record());
        },
        [](const DecodingError& e) {
            return Record::tuple("DecodingError")
                .item(Record::tuple("Error").item(Record::quoted(e.message)));
        },
        [](const NotFound&) { return Record::atom("NotFound"); },
        [](const InvalidHostname& e) {
            return Record::structure("InvalidHostname")
                .field("hostname", Record::quoted(e.hostname))
                .field("reason", Record::quoted(e.reason));
        });
}

std::string applications_well_known_url(std::string_view issuer) {
    constexpr std::string_view suffix = "/oidc";
    // Repeated suffixes are all removed: an issuer ending in "/oidc/oidc" gives the same URL as
    // one ending in "/oidc" or in neither.
    while (issuer.ends_with(suffix))
        issuer.remove_suffix(suffix.size());
    return std::string(issuer) + "/applications/.well-known?limit=1000";
}

// The response is returned only when both parsing and field reading succeed, so a partly filled
// one never reaches the caller.
std::expected<ApplicationsWellKnownResponse, std::string> decode_applications_well_known(
    std::string_view body) {
    auto root = json::parse(body);
    if (!root)
        return std::unexpected(root.error());
    ApplicationsWellKnownResponse response;
    const Field fields[] = {
        field("applications", response.applications, read_entries),
        field("total", response.total),
    };
    if (auto ok = read_struct(*root, "ApplicationsWellKnownResponse", fields); !ok) {
        return std::unexpected(ok.error());
    }
    return response;
}

std::expected<ApplicationsWellKnownResponse, WellKnownApplicationsError>
get_applications_well_known(const ProviderMetadata& provider_metadata,
                            std::string_view device_access_token,
                            const http::NetworkSettings& network) {
    const http::Request request{
        .url = applications_well_known_url(provider_metadata.issuer),
        .headers = {{"authorization", "Bearer " + std::string(device_access_token)}},
        .total_timeout = kDirectoryTimeout,
        .connect_timeout = kDirectoryConnectTimeout,
        .network = network,
    };
    auto directory = http::send_and_decode(request, decode_applications_well_known);
    // Whatever send_and_decode reports leaves here as a RequestError with the original error
    // inside.
    if (!directory)
        return std::unexpected(
            WellKnownApplicationsError::RequestError{std::move(directory.error())});
    // Moving avoids a copy of the whole application list.
    return std::move(*directory);
}

std::expected<ApplicationsWellKnown, WellKnownApplicationsError>
get_well_known_application_by_client_identifier(const ProviderMetadata& provider_metadata,
                                                std::string_view device_access_token,
                                                std::string_view client_identifier,
                                                const http::NetworkSettings& network) {
    // Each lookup fetches the directory again; nothing is kept between calls.
    auto directory = get_applications_well_known(provider_metadata, device_access_token, network);
    if (!directory)
        return std::unexpected(directory.error());
    for (const ApplicationsWellKnown& entry : directory->applications) {
        // Entries without an identifier are skipped, even when an empty one is asked for. With
        // duplicates, the first in directory order wins.
        if (entry.client_identifier && *entry.client_identifier == client_identifier)
            return entry;
    }
    // NotFound carries no data, so the identifier sought and the entries received are recorded
    // only in this message.
    ZELVO_LOG(Debug, kTarget,
              "No application found with client_identifier '" + std::string(client_identifier) +
                  "'. Available applications: " + debug_text(directory->applications));
    return std::unexpected(WellKnownApplicationsError::NotFound{});
}

std::expected<std::string, WellKnownApplicationsError> hostname_to_url(
    std::string_view hostname, const zelvo_platform::Url& issuer_url) {
    // Checked before anything is joined, so a refused host name never becomes part of a URL. The
    // error keeps the name as received, and display() quotes it.
    if (auto reason = hostname_fault(hostname)) {
        return std::unexpected(
            WellKnownApplicationsError::InvalidHostname{std::string(hostname), std::move(*reason)});
    }
    // Schemes know no letter case: "HTTPS://" is https as much as "https://".
    const char* scheme = issuer_url.scheme() == "https" ? "https://" : "http://";
    // The host name is appended unchanged, so "a.example:8443/app" keeps its port and path.
    return scheme + std::string(hostname);
}

Record to_record(const ApplicationsWellKnown& application) {
    return Record::structure("ApplicationsWellKnown")
        .field("id", Record::quoted(application.id))
        .field("type", Record::atom(std::string(enumerator_name(application.type))))
        .field("name", Record::quoted(application.name))
        .field("description", optional_record(application.description))
        .field("ipv4", optional_record(application.ipv4))
        .field("hostname", Record::quoted(application.hostname))
        .field("client_identifier", optional_record(application.client_identifier))
        .field("chain_id", optional_record(application.chain_id))
        .field("contract_check_balance", optional_record(application.contract_check_balance))
        .field("is_hidden", optional_record(application.is_hidden));
}

std::string debug_text(const std::vector<ApplicationsWellKnown>& applications) {
    Record list = Record::list();
    for (const ApplicationsWellKnown& entry : applications) {
        list.item(to_record(entry));
    }
    return list.pretty();
}

}  // namespace zelvo_oidc
