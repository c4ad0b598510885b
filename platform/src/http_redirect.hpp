// The rules for following one redirect: which answers are followed, which
// are refused, and what the next request carries. Part of the HTTP client
// (http.hpp); kept apart so that the rules read, and are tested, on their own.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/http.hpp"
#include "platform/url.hpp"

namespace zelvo_platform::http {

// One request of a redirect chain.
struct Hop {
    std::string method;
    // An http or https URL with a host.
    Url url;
    std::vector<Header> headers;
    std::optional<std::string> body;
};

// 301, 302, 303, 307 and 308 are followed when they name a location.
bool is_followed_redirect(int status);

// Same scheme, host (letter case ignored) and port.
bool same_origin(const Url& a, const Url& b);

// The request that follows `hop` after the redirect answer `status` to
// `target`, or why the redirect is refused:
//   - from https to http: nothing secured may continue in the clear;
//   - a 307 or 308 of a request with a body (or a POST) to another origin:
//     the body (the token request's signed assertion, for one) is not
//     handed to a server it was not meant for.
// Otherwise, when the origin changes the authorization header is dropped
// (and stays dropped for the rest of the chain); 301 and 302 turn a POST
// into a GET, 303 turns everything but HEAD into a GET, and such a GET
// loses the body and its content-type and content-length headers.
std::expected<Hop, std::string> follow_redirect(const Hop& hop, int status, const Url& target);

}  // namespace zelvo_platform::http
