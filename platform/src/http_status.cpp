#include "http_status.hpp"

#include <algorithm>
#include <iterator>
#include <string>

#include "platform/http.hpp"

namespace zelvo_platform::http {

std::string_view status_class_text(int status) {
    if (status >= 100 && status <= 199)
        return "HTTP status informational";
    if (status >= 300 && status <= 399)
        return "HTTP status redirection";
    if (status >= 400 && status <= 499)
        return "HTTP status client error";
    if (status >= 500 && status <= 599)
        return "HTTP status server error";
    return "HTTP status error";
}

namespace {

// The Status error of `response`, with the peer's Retry-After.
Error answered_error(const Response& response) {
    return Error::status_code(response.url, response.status)
        .with_retry_after(response.header("retry-after").value_or(""));
}

}  // namespace

std::optional<Error> status_error(const Response& response) {
    if (response.status >= 400 && response.status <= 599) {
        return answered_error(response);
    }
    return std::nullopt;
}

std::optional<Error> unsuccessful_status_error(const Response& response) {
    if (response.status < 200 || response.status > 299) {
        return answered_error(response);
    }
    return std::nullopt;
}

namespace {

struct Reason {
    int status;
    std::string_view phrase;
};

// The registered codes' reason phrases, in the order of their codes.
constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

static_assert(std::ranges::is_sorted(kReasons, {}, &Reason::status));

}  // namespace

std::string_view reason_phrase(int status) {
    const auto* found = std::ranges::lower_bound(kReasons, status, {}, &Reason::status);
    if (found == std::end(kReasons) || found->status != status) {
        return "<unknown status code>";
    }
    return found->phrase;
}

std::string status_text(int status) {
    return std::to_string(status) + " " + std::string(reason_phrase(status));
}

}  // namespace zelvo_platform::http
