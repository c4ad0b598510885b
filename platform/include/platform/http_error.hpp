// The error of the HTTP client (http.hpp): what kind of step failed, for
// which URL, and why.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/link_limits.hpp"
#include "platform/record_text.hpp"

namespace zelvo_platform::http {

// Error texts (the URL part only when the URL is known, the cause part only
// when there is a cause):
//   Builder:  "builder error for url (URL): cause"
//   Request:  "error sending request for url (URL): cause"
//             (a time limit gives the cause "operation timed out"; which
//             limit fired is in the diagnostic form and time_limit())
//   Redirect: "error following redirect for url (URL): cause"
//   Status:   "HTTP status client error (404 Not Found) for url (URL)"
//             "HTTP status server error (503 Service Unavailable) for url (URL)"
//             "HTTP status redirection (304 Not Modified) for url (URL)"
//             "HTTP status informational (101 Switching Protocols) for url (URL)"
//   Decode:   "error decoding response body: cause"
// Texts never carry header values, bodies or the user-info of a URL (a
// proxy's user name and password above all), so a credential cannot leak
// through them.
class Error : public RecordDiagnostic<Error> {
  public:
    // A time limit that ended a request: which one, its value as it stood
    // (grown for the link), how long the request had run, and the round
    // trip the limit grew from (zero when none was measured).
    struct TimeLimitHit {
        LinkLimit limit = LinkLimit::Total;
        std::chrono::milliseconds value{0};
        std::chrono::milliseconds elapsed{0};
        std::chrono::milliseconds round_trip{0};
    };

    enum class Kind { Builder, Request, Redirect, Status, Decode };

    // What kept a Request error from an answer, where the transfer could
    // tell: the host's name did not resolve, nothing took the connection,
    // the proxy failed or refused it, the peer's certificate was not
    // trusted, or the TLS handshake failed otherwise. Unknown for every
    // other error (a time limit is told by is_timeout).
    enum class Failure { Unknown, HostNotFound, NoConnection, Proxy, Certificate, Tls };

    // The URL, and any URL within the cause, are kept without their
    // user-info (see redact_url_user_info in url.hpp).
    Error(Kind kind, std::string url, std::string cause, int status = 0);

    static Error builder(std::string url, std::string cause);
    static Error request(std::string url, std::string cause, bool timed_out = false);
    // The Request error "operation timed out" with the limit that fired.
    static Error timed_out(std::string url, TimeLimitHit hit);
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
    // The limit that fired, for a time-out the client measured itself.
    const std::optional<TimeLimitHit>& time_limit() const { return time_limit_; }
    Failure failure() const { return failure_; }
    // The status with which a proxy refused to open a tunnel (403), 0 when
    // none did.
    int proxy_status() const { return proxy_status_; }
    // This error with what kept the request from an answer.
    Error with_failure(Failure failure, int proxy_status = 0) &&;
    // The Retry-After header of the answer a Status error stands for, as the
    // peer wrote it (seconds, or an HTTP date); empty when it sent none. A
    // peer's text: not part of the error's texts.
    const std::string& retry_after() const { return retry_after_; }
    Error with_retry_after(std::string value) &&;

    // The one-line text above.
    std::string display() const;
    // Error { kind: Request, url: "http://127.0.0.1:9/", cause: "operation timed out",
    //   timed_out: true, limit: total, limit_ms: 39000, elapsed_ms: 39001, round_trip_ms: 3000 }
    // Error { kind: Status(503), url: "http://127.0.0.1:9/" }
    Record to_record() const;

  private:
    Kind kind_;
    std::string url_;
    std::string cause_;
    int status_;
    bool timed_out_ = false;
    std::optional<TimeLimitHit> time_limit_;
    std::string retry_after_;
    Failure failure_ = Failure::Unknown;
    int proxy_status_ = 0;
};

// For a log line: "the total limit of 39.0 s (grown for a round trip of
// 3.0 s) fired after 39.0 s"; "the connect limit of 10.0 s fired after 10.0 s
// (no round trip measured)" when nothing grew it.
std::string describe_time_limit(const Error::TimeLimitHit& hit);

// What a log line adds to the display text of a request that timed out: "
// (the total limit of 39.0 s (grown ...) fired after 39.0 s)", with a
// leading space; empty for every other error.
std::string time_limit_note(const Error& error);

}  // namespace zelvo_platform::http
