/*
 * Decides whether a redirect may be followed and builds the next request from the current one.
 * Refusals come first; after them a copy of the hop gets the new address and loses what must not
 * travel on. Since each hop is derived from the one before, a removed header or body does not come
 * back later in the chain.
 */
#include "http_redirect.hpp"

#include <algorithm>
#include <string_view>

#include "http_header.hpp"

namespace zelvo_platform::http {

bool is_followed_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool same_origin(const Url& a, const Url& b) {
    return a.scheme() == b.scheme() && iequals(a.host(), b.host()) && a.port() == b.port();
}

std::expected<Hop, std::string> follow_redirect(const Hop& hop, int status, const Url& target) {
    if (hop.url.scheme() == "https" && target.scheme() == "http")
        return std::unexpected(std::string("redirect from https to http refused"));
    const bool cross_origin = !same_origin(hop.url, target);
    const bool resends_body = status == 307 || status == 308;
    // The method is tested besides the body, so a POST without a body is refused too.
    if (cross_origin && resends_body && (hop.body || hop.method == "POST")) {
        return std::unexpected(std::to_string(status) +
                               " redirect to another origin refused: it would send the " +
                               hop.method + " body there");
    }

    Hop next = hop;
    next.url = target;
    if (cross_origin) {
        std::erase_if(next.headers,
                      [](const Header& h) { return iequals(h.first, "authorization"); });
    }
    // A 302 turns POST into GET but leaves DELETE alone; a 303 turns both into GET.
    const bool to_get = (status == 303 && hop.method != "HEAD") ||
                        ((status == 301 || status == 302) && hop.method == "POST");
    // A GET answered with 303 also enters here, so a body it carried is dropped.
    if (to_get) {
        next.method = "GET";
        next.body.reset();
        std::erase_if(next.headers, [](const Header& h) {
            return iequals(h.first, "content-type") || iequals(h.first, "content-length");
        });
    }
    return next;
}

}  // namespace zelvo_platform::http
