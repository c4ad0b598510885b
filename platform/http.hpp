// One HTTP request per call, each over a fresh libcurl handle: no connection,
// cookie or TLS session is shared between calls.
//
// Defaults every request gets: "accept: */*", no user-agent, no
// accept-encoding (bodies are not decompressed), HTTP/1.1, TLS with peer and
// host-name verification against the system's trust store (SSL_CERT_FILE and
// SSL_CERT_DIR honoured), proxies from HTTP_PROXY / HTTPS_PROXY / ALL_PROXY /
// NO_PROXY (upper case first, then lower case; the HTTP_PROXY pair ignored
// when REQUEST_METHOD is set), redirects followed up to 10 visited addresses,
// and the authorization header never sent to another host after a redirect.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelvo_platform::http {

using Header = std::pair<std::string, std::string>;

struct Request {
    std::string method = "GET";
    std::string url;
    // Sent in this order, names as given (write them in lower case).
    std::vector<Header> headers;
    std::optional<std::string> body;
    bool follow_redirects = true;
    // Limit for the whole exchange, from connecting until the body is read.
    std::optional<std::chrono::milliseconds> total_timeout;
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

// Error texts:
//   Builder:  "builder error" [" for url (URL)"] [": cause"]
//   Request:  "error sending request for url (URL): cause"
//   Redirect: "error following redirect for url (URL)" [": cause"]
//   Status:   "HTTP status client error (404 Not Found) for url (URL)"
//             "HTTP status server error (503 Service Unavailable) for url (URL)"
//   Decode:   "error decoding response body: cause"
class Error {
public:
    enum class Kind { Builder, Request, Redirect, Status, Decode };

    Error(Kind kind, std::string url, std::string cause, int status = 0)
        : kind_(kind), url_(std::move(url)), cause_(std::move(cause)), status_(status) {}

    Kind kind() const { return kind_; }
    const std::string& url() const { return url_; }
    const std::string& cause() const { return cause_; }
    int status() const { return status_; }
    bool is_timeout() const;

    std::string display() const;
    std::string diagnostic() const;

private:
    Kind kind_;
    std::string url_;
    std::string cause_;
    int status_;
};

// Sends one request. Any final status is a Response; only a request that
// cannot be built or gets no final response is an Error.
[[nodiscard]] std::expected<Response, Error> send(const Request& request);

// A Status error for a status from 400 to 599, nothing otherwise.
std::optional<Error> status_error(const Response& response);

// The standard reason phrase ("Not Found"), "<unknown status code>" for a
// code without one.
std::string_view reason_phrase(int status);
// "404 Not Found"
std::string status_text(int status);

}  // namespace zelvo_platform::http
