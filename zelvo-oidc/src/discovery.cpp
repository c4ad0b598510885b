/*
 * Fetches an issuer's configuration document, checks it, then fetches the key set it names and
 * returns both together with the provider's clock reading. Control runs through discover_provider:
 * fetch applies the same HTTP rules to both requests, and the decode functions turn a body into a
 * value or a plain message, to which the caller adds the URL it came from. The issuer and scheme
 * checks must stay ahead of the second request, because its address is taken from the first
 * document. Every failure returns at once as a DiscoveryError, so no half-checked metadata reaches
 * the caller.
 */
#include "zelvo_oidc/discovery.hpp"

#include <algorithm>
#include <initializer_list>

#include "json_reader.hpp"
#include "platform/http.hpp"
#include "platform/text_format.hpp"
#include "zelvo_oidc/provider_hints.hpp"

namespace zelvo_oidc {

namespace http = zelvo_platform::http;
using json::Node;
using zelvo_platform::Record;

namespace {

// The media type of a content-type value: the text before any ";", without
// surrounding white space, in lower case.
std::string media_type(std::string_view content_type) {
    // Without a ";" find returns npos and substr keeps the whole value, so "application/json" and
    // "Application/JSON ; charset=utf-8" both end up as "application/json".
    content_type = content_type.substr(0, content_type.find(';'));
    while (!content_type.empty() && (content_type.front() == ' ' || content_type.front() == '\t')) {
        content_type.remove_prefix(1);
    }
    while (!content_type.empty() && (content_type.back() == ' ' || content_type.back() == '\t')) {
        content_type.remove_suffix(1);
    }
    return zelvo_platform::ascii_lowercase(content_type);
}

// How well a scheme keeps what is sent out of sight: https over http over
// anything else.
int scheme_strength(std::string_view scheme) {
    // Only the order of the three results matters, since check_endpoint_scheme compares two of
    // them. The match is case-sensitive, and an empty scheme falls through to 0.
    if (scheme == "https")
        return 2;
    if (scheme == "http")
        return 1;
    return 0;
}

// GET `url` as discovery does; the 200 answer of an accepted media type.
std::expected<http::Response, DiscoveryError> fetch(
    const std::string& url, std::initializer_list<std::string_view> media_types,
    const http::NetworkSettings& network) {
    http::Request request;
    request.url = url;
    request.headers = {{"accept", "application/json"}};
    // A redirect could lead to a host or scheme that was never checked. Left unfollowed, a 302
    // ends in the status test below as an error.
    request.follow_redirects = false;
    request.total_timeout = kDiscoveryTimeout;
    request.connect_timeout = kDiscoveryConnectTimeout;
    request.network = network;

    auto response = http::send(request);
    if (!response)
        return std::unexpected(DiscoveryError::Request{response.error()});
    if (response->status != 200) {
        return std::unexpected(
            DiscoveryError::Status{http::Error::status_code(url, response->status)});
    }
    // An answer without a content-type passes, and its body is then judged by the JSON reader
    // alone. When the type is refused, the error carries the header as received, not the trimmed,
    // lower-case form.
    if (auto content_type = response->header("content-type")) {
        const std::string type = media_type(*content_type);
        if (std::find(media_types.begin(), media_types.end(), type) == media_types.end()) {
            return std::unexpected(DiscoveryError::ContentType{url, *content_type});
        }
    }
    // The dereferenced response is an lvalue, so without the move its body would be copied.
    return std::move(*response);
}

// Binds each JSON name to a member of `m`. On an error `m` may be partly filled, so the caller
// must drop it, as decode_discovery_document does.
json::Result read_metadata(const Node& root, ProviderMetadata& m) {
    using json::field;
    const json::Field fields[] = {
        field("issuer", m.issuer),
        field("authorization_endpoint", m.authorization_endpoint),
        field("token_endpoint", m.token_endpoint),
        field("jwks_uri", m.jwks_uri),
        field("response_types_supported", m.response_types_supported),
        field("subject_types_supported", m.subject_types_supported),
        field("id_token_signing_alg_values_supported", m.id_token_signing_alg_values_supported),
    };
    return json::read_struct(root, "ProviderMetadata", fields);
}

// A JWK set: an object whose "keys" is an array of objects with a string
// "kty" each. The set is kept as received: what is read here is only checked.
json::Result check_jwk_keys(const Node& keys) {
    // The kind must be settled before the items are walked. An empty array is accepted: the loop
    // then has nothing to check.
    if (keys.kind != Node::Kind::Array) {
        return std::unexpected(json::invalid_type(keys, "a sequence"));
    }
    for (const Node& key : keys.items) {
        std::string kty;
        const json::Field fields[] = {json::field("kty", kty)};
        // One bad key refuses the whole set. `kty` exists only to give the reader a target, and
        // its value is dropped on each round.
        if (auto ok = json::read_struct(key, "Jwk", fields); !ok)
            return ok;
    }
    return {};
}

json::Result check_jwks(const Node& root) {
    // The field is spelled out by hand because its reader runs a check on the node instead of
    // storing it in a member.
    const json::Field fields[] = {
        {.key = "keys", .alias = {}, .required = true, .read = [](const Node& keys, bool) {
             return check_jwk_keys(keys);
         }}};
    return json::read_struct(root, "JwkSet", fields);
}

}  // namespace

// Every text of these came from the provider, or may have (the JWK set's
// URL is the document's): each is shown escaped.
std::string DiscoveryError::display() const {
    using zelvo_platform::debug_escape;
    using zelvo_platform::debug_quote;
    // One branch per kind of error: a new kind needs its own here and in to_record.
    return visit<std::string>(
        [](const Request& e) { return e.error.display(); },
        [](const Status& e) { return e.error.display(); },
        [](const ContentType& e) {
            return "unexpected content type " + debug_quote(e.content_type) + " for url (" +
                   debug_escape(e.url) + ")";
        },
        [](const Document& e) {
            // The reader's message quotes the document's values escaped.
            return "invalid document from url (" + debug_escape(e.url) + "): " + e.message;
        },
        [](const IssuerMismatch& e) {
            return "issuer mismatch: expected " + debug_quote(e.expected) + ", found " +
                   debug_quote(e.found);
        },
        [](const InsecureEndpoint& e) {
            // The endpoint and reason go in bare: discover_provider passes fixed names for the
            // first, and check_endpoint_scheme has already quoted the schemes inside the second.
            return "refused " + e.endpoint + " " + debug_quote(e.url) + ": " + e.reason;
        });
}

Record DiscoveryError::to_record() const {
    return visit<Record>(
        [](const Request& e) { return Record::tuple("Request").item(e.error.to_record()); },
        [](const Status& e) { return Record::tuple("Status").item(e.error.to_record()); },
        [](const ContentType& e) {
            return Record::structure("ContentType")
                .field("url", Record::quoted(e.url))
                .field("content_type", Record::quoted(e.content_type));
        },
        [](const Document& e) {
            return Record::structure("Document")
                .field("url", Record::quoted(e.url))
                .field("message", Record::quoted(e.message));
        },
        [](const IssuerMismatch& e) {
            return Record::structure("IssuerMismatch")
                .field("expected", Record::quoted(e.expected))
                .field("found", Record::quoted(e.found));
        },
        [](const InsecureEndpoint& e) {
            return Record::structure("InsecureEndpoint")
                .field("endpoint", Record::quoted(e.endpoint))
                .field("url", Record::quoted(e.url))
                .field("reason", Record::quoted(e.reason));
        });
}

// Built on the record rather than on display(), so the text names the kind of error and its
// fields.
std::string DiscoveryError::diagnostic() const {
    return "Failed to discover OIDC metadata: " + to_record().compact();
}

// The issuer's path is kept: one ending in "/realms/a" or "/realms/a/" gives
// "/realms/a/.well-known/openid-configuration" either way, without a doubled slash.
std::string openid_configuration_url(std::string_view issuer_url) {
    std::string url(issuer_url);
    if (!url.ends_with('/'))
        url.push_back('/');
    return url + ".well-known/openid-configuration";
}

// An equal or stronger scheme passes: an http issuer (1) may name http or https endpoints, while
// an https issuer (2) may name only https ones.
std::expected<void, DiscoveryError> check_endpoint_scheme(const zelvo_platform::Url& issuer_url,
                                                          std::string_view endpoint,
                                                          std::string_view url) {
    // Text that does not parse gets an empty scheme and scores 0. For an http or https issuer it
    // is therefore refused, with the "not a URL" wording below.
    const auto parsed = zelvo_platform::parse_absolute_url(url);
    const std::string scheme = parsed ? parsed->scheme() : std::string();
    if (scheme_strength(scheme) >= scheme_strength(issuer_url.scheme()))
        return {};
    const std::string issuer_scheme = zelvo_platform::json_quote(issuer_url.scheme());
    std::string reason =
        scheme.empty() ? "it is not a URL with a scheme (the issuer's is " + issuer_scheme + ")"
                       : "its scheme " + zelvo_platform::json_quote(scheme) +
                             " is weaker than the issuer's " + issuer_scheme;
    // The URL is redacted before it is stored, because both display() and to_record() print it.
    return std::unexpected(DiscoveryError::InsecureEndpoint{
        std::string(endpoint), zelvo_platform::redact_url_user_info(url), std::move(reason)});
}

// Fills everything except `jwks`, which discover_provider adds once the key set has been fetched.
std::expected<ProviderMetadata, std::string> decode_discovery_document(std::string_view body) {
    auto root = json::parse(body);
    if (!root)
        return std::unexpected(root.error());
    ProviderMetadata metadata;
    if (auto ok = read_metadata(*root, metadata); !ok)
        return std::unexpected(ok.error());
    return metadata;
}

std::expected<JwkSet, std::string> decode_jwk_set(std::string_view body) {
    auto root = json::parse(body);
    if (!root)
        return std::unexpected(root.error());
    if (auto ok = check_jwks(*root); !ok)
        return std::unexpected(ok.error());
    // `body` is only a view, so the set takes its own copy of the text and can outlive the
    // response.
    return JwkSet{std::string(body)};
}

std::expected<Discovery, DiscoveryError> discover_provider(const zelvo_platform::Url& issuer_url,
                                                           const http::NetworkSettings& network) {
    const std::string& issuer = issuer_url.text();
    const std::string configuration_url = openid_configuration_url(issuer);
    auto document = fetch(configuration_url, {"application/json"}, network);
    if (!document)
        return std::unexpected(document.error());
    // Stays empty when the first answer has no date header, and discovery carries on without it.
    // The key set's answer is not consulted.
    std::optional<std::chrono::sys_seconds> provider_time;
    if (auto date = document->header("date"))
        provider_time = parse_http_date(*date);

    auto metadata = decode_discovery_document(document->body);
    if (!metadata)
        return std::unexpected(DiscoveryError::Document{configuration_url, metadata.error()});
    // The comparison is character for character. A trailing slash on one side only is a mismatch,
    // although both spellings lead to the same configuration URL.
    if (metadata->issuer != issuer) {
        return std::unexpected(DiscoveryError::IssuerMismatch{issuer, metadata->issuer});
    }
    // The assertion goes to the token endpoint, the keys come from jwks_uri:
    // neither may be reached with less protection than the issuer.
    if (auto ok = check_endpoint_scheme(issuer_url, "jwks_uri", metadata->jwks_uri); !ok)
        return std::unexpected(ok.error());
    // A document without a token endpoint is accepted here, so users of the metadata must test for
    // it before use.
    if (metadata->token_endpoint) {
        if (auto ok =
                check_endpoint_scheme(issuer_url, "token_endpoint", *metadata->token_endpoint);
            !ok)
            return std::unexpected(ok.error());
    }

    auto jwks_response =
        fetch(metadata->jwks_uri, {"application/json", "application/jwk-set+json"}, network);
    if (!jwks_response)
        return std::unexpected(jwks_response.error());
    auto jwks = decode_jwk_set(jwks_response->body);
    // Names the key set's URL, not the configuration URL, so the report tells which of the two
    // documents was bad.
    if (!jwks)
        return std::unexpected(DiscoveryError::Document{metadata->jwks_uri, jwks.error()});
    metadata->jwks = std::move(*jwks);
    return Discovery{std::move(*metadata), provider_time, document->link};
}

std::expected<ProviderMetadata, DiscoveryError> discover_provider_metadata(
    const zelvo_platform::Url& issuer_url, const http::NetworkSettings& network) {
    // Makes both requests and can fail in all the ways discover_provider does. Only the provider's
    // time and the link are dropped.
    auto discovery = discover_provider(issuer_url, network);
    if (!discovery)
        return std::unexpected(std::move(discovery.error()));
    return std::move(discovery->metadata);
}

}  // namespace zelvo_oidc
