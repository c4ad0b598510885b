#include "platform/http.hpp"

#include "curl_library.hpp"
#include "http_header.hpp"
#include "http_proxy.hpp"
#include "http_redirect.hpp"
#include "http_transfer.hpp"
#include "url_parser.hpp"

namespace zelvo_platform::http {

namespace {

constexpr int kMaxVisitedAddresses = 10;

// A URL this client fetches: http or https, with a host. The cause of a
// refusal is the parser's or names the fault.
std::expected<Url, std::string> fetchable_url(const std::string& text) {
    auto url = UrlParser::parse(text, UrlParser::Schemes::Fetchable);
    if (!url)
        return std::unexpected(url.error().cause);
    if (url->scheme() != "http" && url->scheme() != "https")
        return std::unexpected(std::string("URL scheme is not allowed"));
    if (url->host().empty())
        return std::unexpected(std::string("URL has no host"));
    return std::move(*url);
}

// The first hop of `request`, or the Builder error that keeps it from
// being sent.
std::expected<Hop, Error> first_hop(const Request& request) {
    if (!is_token(request.method))
        return std::unexpected(Error::builder("", "invalid HTTP method"));
    auto url = fetchable_url(request.url);
    if (!url)
        return std::unexpected(Error::builder("", url.error()));
    for (const Header& header : request.headers) {
        if (auto fault = header_fault(header))
            return std::unexpected(Error::builder(url->href(), *fault));
    }
    return Hop{request.method, std::move(*url), request.headers, request.body};
}

}  // namespace

std::optional<std::string> Response::header(std::string_view lower_case_name) const {
    for (const Header& header : headers) {
        if (header.first == lower_case_name)
            return header.second;
    }
    return std::nullopt;
}

// The redirect loop is ours, not libcurl's: each address of the chain gets
// the proxy named for it, and the rules of
// http_redirect.hpp decide what follows.
std::expected<Response, Error> send(const Request& request) {
    if (const auto& library = curl_library(); !library) {
        return std::unexpected(Error::builder("", library.error()));
    }
    auto hop = first_hop(request);
    if (!hop)
        return std::unexpected(hop.error());

    const auto started = std::chrono::steady_clock::now();
    for (int visited = 1;; ++visited) {
        const TransferLimits limits{request.total_timeout, request.connect_timeout, false, started};
        auto proxy = proxy_for(hop->url, request.network.proxies);
        if (!proxy)
            return std::unexpected(Error::request(hop->url.href(), proxy.error()));
        auto result = transfer(*hop, *proxy, request.network.trust, limits);
        if (!result)
            return std::unexpected(result.error());

        const int status = result->response.status;
        if (!request.follow_redirects || !is_followed_redirect(status) ||
            result->redirect_url.empty()) {
            return std::move(result->response);
        }
        auto next = fetchable_url(result->redirect_url);
        if (!next)
            return std::unexpected(Error::redirect(result->redirect_url, next.error()));
        if (visited >= kMaxVisitedAddresses) {
            return std::unexpected(Error::redirect(next->href(), "too many redirects"));
        }
        auto followed = follow_redirect(*hop, status, *next);
        if (!followed)
            return std::unexpected(Error::redirect(next->href(), followed.error()));
        *hop = std::move(*followed);
    }
}

std::expected<LinkTimes, Error> open_connection(const std::string& url,
                                                std::chrono::milliseconds connect_timeout,
                                                const NetworkSettings& network) {
    if (const auto& library = curl_library(); !library) {
        return std::unexpected(Error::builder("", library.error()));
    }
    auto hop = first_hop(Request{.method = "GET", .url = url});
    if (!hop)
        return std::unexpected(hop.error());
    auto proxy = proxy_for(hop->url, network.proxies);
    if (!proxy)
        return std::unexpected(Error::request(hop->url.href(), proxy.error()));
    auto result = transfer(*hop, *proxy, network.trust,
                           TransferLimits{std::nullopt, connect_timeout, /*connect_only=*/true});
    if (!result)
        return std::unexpected(result.error());
    return result->response.link;
}

std::optional<std::string> proxy_for_url(const std::string& url, const ProxySettings& proxies) {
    auto target = fetchable_url(url);
    if (!target)
        return std::nullopt;
    auto proxy = proxy_for(*target, proxies);
    if (!proxy || proxy->url.empty())
        return std::nullopt;
    return proxy->url;
}

std::expected<std::string, Error> send_for_body(const Request& request) {
    auto response = send(request);
    if (!response)
        return std::unexpected(std::move(response.error()));
    if (auto status = status_error(*response))
        return std::unexpected(std::move(*status));
    return std::move(response->body);
}

}  // namespace zelvo_platform::http
