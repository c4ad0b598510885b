// One HTTP request per call, over fresh libcurl handles: no connection,
// cookie or TLS session is shared between calls, so calls from different
// threads never meet. libcurl's global state is set up once, on first use;
// nobody has to call anything before `send`.
//
// Defaults every request gets:
//   - "accept: */*" (unless the request brings its own accept header), no
//     user-agent, no accept-encoding (bodies are not decompressed), no
//     "expect: 100-continue";
//   - HTTP/1.1 only, no protocol negotiation offered during the TLS handshake;
//   - TLS with peer and host-name verification and server name indication,
//     trusting what OpenSSL trusts by default: the file named by SSL_CERT_FILE
//     (else OpenSSL's default bundle) and the folder named by SSL_CERT_DIR
//     (else OpenSSL's default folder), loaded once and shared by every
//     request, and loaded again when they change or hourly (trust_store.hpp);
//   - proxies from the environment (see `proxy_settings`), set explicitly on
//     every handle so libcurl's own environment rules never apply;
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
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvo_platform::http {

using Header = std::pair<std::string, std::string>;

// The largest response body a request accepts (4 MiB).
inline constexpr std::size_t kMaxResponseBodyBytes = 4 * 1024 * 1024;

struct Request {
    std::string method = "GET";
    // An absolute http:// or https:// URL.
    std::string url;
    // Sent in this order, names as given (write them in lower case). A value
    // may not hold control characters (line breaks above all): such a request
    // is a Builder error and nothing is sent.
    std::vector<Header> headers;
    std::optional<std::string> body;
    bool follow_redirects = true;
    // Limit for the whole exchange, redirects included, from connecting until
    // the body is read. None: no limit.
    std::optional<std::chrono::milliseconds> total_timeout;
    // Limit for each connection to be set up (TCP and TLS). None: libcurl's
    // default of 300 seconds.
    std::optional<std::chrono::milliseconds> connect_timeout;
};

struct Response {
    int status = 0;
    // Final URL after redirects.
    std::string url;
    // Header names in lower case, in received order (final response only).
    std::vector<Header> headers;
    std::string body;

    // First header with this lower-case name.
    std::optional<std::string> header(std::string_view lower_case_name) const;
};

// Error texts (the URL part only when the URL is known, the cause part only
// when there is a cause):
//   Builder:  "builder error for url (URL): cause"
//   Request:  "error sending request for url (URL): cause"
//             (a time limit gives the cause "operation timed out")
//   Redirect: "error following redirect for url (URL): cause"
//   Status:   "HTTP status client error (404 Not Found) for url (URL)"
//             "HTTP status server error (503 Service Unavailable) for url (URL)"
//             "HTTP status redirection (304 Not Modified) for url (URL)"
//             "HTTP status informational (101 Switching Protocols) for url (URL)"
//   Decode:   "error decoding response body: cause"
// Texts never carry header values, bodies or the user-info of a URL (a
// proxy's user name and password above all), so a credential cannot leak
// through them.
class Error {
  public:
    enum class Kind { Builder, Request, Redirect, Status, Decode };

    // The URL, and any URL within the cause, are kept without their
    // user-info (see redact_url_user_info in url.hpp).
    Error(Kind kind, std::string url, std::string cause, int status = 0);

    static Error builder(std::string url, std::string cause);
    static Error request(std::string url, std::string cause, bool timed_out = false);
    static Error redirect(std::string url, std::string cause);
    static Error status_code(std::string url, int status);
    static Error decode(std::string cause);

    Kind kind() const { return kind_; }
    // Empty when unknown.
    const std::string& url() const { return url_; }
    // Empty when there is none.
    const std::string& cause() const { return cause_; }
    // The status code of a Status error, 0 otherwise.
    int status() const { return status_; }
    // True for a Request error caused by a time limit.
    bool is_timeout() const { return timed_out_; }

    // The one-line text above.
    std::string display() const;
    // Error { kind: Request, url: "http://127.0.0.1:9/", cause: "operation timed out" }
    // Error { kind: Status(503), url: "http://127.0.0.1:9/" }
    std::string diagnostic() const;

  private:
    Kind kind_;
    std::string url_;
    std::string cause_;
    int status_;
    bool timed_out_ = false;
};

// Sends one request. Any final status is a Response; only a request that
// cannot be built or gets no final response is an Error (Builder, Request or
// Redirect). Among the Builder errors: an option libcurl refuses ("libcurl
// refused option CURLOPT_NOPROXY: ..."), and an https request, or one
// through an https proxy, when libcurl does TLS with anything but OpenSSL 3
// (curl_library.hpp). Thread-safe.
[[nodiscard]] std::expected<Response, Error> send(const Request& request);

// A Status error for a final status from 400 to 599, nothing otherwise.
std::optional<Error> status_error(const Response& response);

// A Status error for a final status outside 200 to 299, nothing otherwise.
std::optional<Error> unsuccessful_status_error(const Response& response);

// The standard reason phrase ("Not Found"), "<unknown status code>" for a
// code without one.
std::string_view reason_phrase(int status);
// "404 Not Found", "599 <unknown status code>"
std::string status_text(int status);

// The proxies a request uses, as read from the environment. A proxy URL may
// hold a user name and password ("http://user:password@proxy:3128"); they
// are handed to libcurl apart from the URL, so that no text it writes can
// quote them. A proxy URL that does not parse is a Request error, naming it
// without its user-info, for every request that reads it (NO_PROXY does not
// spare a request from it).
struct ProxySettings {
    // Proxy URL for http:// and https:// targets; empty: go direct.
    std::string http;
    std::string https;
    // Hosts that bypass the proxies, in libcurl's list syntax: comma
    // separated names (a name also covers its subdomains, a leading dot is
    // allowed), IP addresses or CIDR ranges, or "*" for all.
    std::string no_proxy;
};

// Reads each variable upper case first, then lower case; an empty value
// counts as unset. http: HTTP_PROXY, then ALL_PROXY. https: HTTPS_PROXY,
// then ALL_PROXY. The HTTP_PROXY pair is ignored when REQUEST_METHOD is set
// (a CGI program's request can set a "Proxy:" header, which arrives as
// HTTP_PROXY). `getenv` returns nothing for an unset variable.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
ProxySettings proxy_settings(const EnvLookup& getenv);
// The same from the process environment.
ProxySettings proxy_settings_from_environment();

}  // namespace zelvo_platform::http
