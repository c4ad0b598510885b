// One HTTP request per call, over fresh libcurl handles: no connection or
// cookie is shared between calls. What calls share is in memory and locked:
// the TLS sessions of earlier connections, which a later connection to the
// same host resumes, and the round trips measured to each peer, from which
// the time limits grow (transport_state.hpp in the library). libcurl's global state is set up once,
// on first use; nobody has to call anything before `send`.
//
// The process must ignore SIGPIPE (the agent's main does so at start): the
// transfers run without libcurl's signal handling, so a write to a
// connection the peer has closed would otherwise end the program. Test and
// benchmark programs that send requests ignore it themselves.
//
// Defaults every request gets:
//   - "accept: */*" (unless the request brings its own accept header), no
//     user-agent, no accept-encoding (bodies are not decompressed), no
//     "expect: 100-continue";
//   - HTTP/1.1 only, no protocol negotiation offered during the TLS handshake;
//   - TLS with peer and host-name verification and server name indication,
//     trusting the bundle and folders of the request's network settings
//     (network_settings.hpp), loaded once and shared by every request, and
//     loaded again when they change or daily (trust_store.hpp);
//   - the proxies of the request's network settings, set explicitly on every
//     handle so libcurl's own environment rules never apply (rules in the
//     library's http_proxy.hpp);
//   - redirects (301, 302, 303, 307, 308 with a location) followed up to 10
//     visited addresses: a tenth redirect response is a Redirect error. 301
//     and 302 turn a POST into a GET, 303 turns everything but HEAD into a
//     GET (the body and its content-type go); 307 and 308 resend as they were.
//     A redirect from https to http, and a 307 or 308 that would resend a
//     POST's body to another origin, are Redirect errors. Once a redirect
//     leads to another origin (scheme, host or port), the authorization
//     header is dropped for the rest of the request (http_redirect.hpp);
//   - response bodies of at most `kMaxResponseBodyBytes`: a larger one ends
//     the request with a Request error that names the limit, as soon as it
//     is announced or, without an announced length, as soon as it has
//     passed the limit (the rest is never read).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/http_error.hpp"
#include "platform/link_limits.hpp"
#include "platform/network_settings.hpp"

namespace zelvo_platform::http {

using Header = std::pair<std::string, std::string>;

// The largest response body a request accepts.
inline constexpr std::size_t kMaxResponseBodyBytes = 4 * 1024 * 1024;

struct Request {
    std::string method = "GET";
    // An absolute http:// or https:// URL.
    std::string url = {};
    // Sent in this order, names as given (write them in lower case). A value
    // may not hold control characters (line breaks above all): such a request
    // is a Builder error and nothing is sent.
    std::vector<Header> headers = {};
    std::optional<std::string> body = {};
    bool follow_redirects = true;
    // Limit for the whole exchange, redirects included, from connecting until
    // the body is read. None: no limit.
    std::optional<std::chrono::milliseconds> total_timeout = {};
    // Limit for each connection to be set up (TCP and TLS). None: only the
    // total limit bounds it (with neither, libcurl's default of 300 seconds).
    // Both limits are as they stand on a fast link: they grow with the round
    // trip measured on the way (link_limits.hpp), and a time-out names the
    // limit that fired (Error::time_limit).
    std::optional<std::chrono::milliseconds> connect_timeout = {};
    // The proxies and trusted certificates; by default none and OpenSSL's own.
    NetworkSettings network = {};
};

struct Response {
    int status = 0;
    // Final URL after redirects.
    std::string url;
    // Header names in lower case, in received order (final response only).
    std::vector<Header> headers;
    std::string body;
    // What the final response's connection measured of the link.
    LinkTimes link = {};

    // First header with this lower-case name.
    std::optional<std::string> header(std::string_view lower_case_name) const;
};

// Sends one request. Any final status is a Response; only a request that
// cannot be built or gets no final response is an Error (Builder, Request or
// Redirect). Among the Builder errors: an option libcurl refuses ("libcurl
// refused option CURLOPT_NOPROXY: ..."), and an https request, or one
// through an https proxy, when libcurl does TLS with anything but OpenSSL 3
// (curl_library.hpp). Thread-safe.
[[nodiscard]] std::expected<Response, Error> send(const Request& request);

// Opens a connection to the host of `url` as a request to it with `network`
// would (the proxy named for it; for https, TLS with the same
// verification and trust) and closes it without sending a request, giving
// what it measured of the link. For an http:// URL that goes through a
// proxy, only the proxy is reached. `connect_timeout` bounds the whole of it
// (grown for the link as a request's). Errors as for `send`: Builder for a
// URL that is not fetchable, Request for no connection.
[[nodiscard]] std::expected<LinkTimes, Error> open_connection(
    const std::string& url, std::chrono::milliseconds connect_timeout,
    const NetworkSettings& network);

// The proxy of `proxies` a request to `url` would go through, without its
// user-info; nothing when none is named for its scheme or
// the URL does not parse. NO_PROXY is not applied.
std::optional<std::string> proxy_for_url(const std::string& url, const ProxySettings& proxies);

// A Status error for a final status from 400 to 599, nothing otherwise.
// Both keep the response's Retry-After (Error::retry_after).
std::optional<Error> status_error(const Response& response);

// A Status error for a final status outside 200 to 299, nothing otherwise.
std::optional<Error> unsuccessful_status_error(const Response& response);

// The standard reason phrase ("Not Found"), "<unknown status code>" for a
// code without one.
std::string_view reason_phrase(int status);
// "404 Not Found", "599 <unknown status code>"
std::string status_text(int status);

// `send`, then the body of the final response when its status is not from
// 400 to 599 (3xx included): an error status is its Status error.
[[nodiscard]] std::expected<std::string, Error> send_for_body(const Request& request);

// `send_for_body`, then the body decoded: `decode(std::string_view body)`
// gives a std::expected whose error is a message; the message becomes the
// Decode error "error decoding response body: <message>".
template <typename Decode>
[[nodiscard]] auto send_and_decode(const Request& request, Decode&& decode)
    -> std::expected<typename std::invoke_result_t<Decode&, std::string_view>::value_type, Error> {
    auto body = send_for_body(request);
    if (!body)
        return std::unexpected(std::move(body.error()));
    auto decoded = decode(std::string_view(*body));
    if (!decoded)
        return std::unexpected(Error::decode(std::move(decoded.error())));
    return std::move(*decoded);
}

}  // namespace zelvo_platform::http
