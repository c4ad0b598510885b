// One transfer on a fresh libcurl handle: one request of a redirect chain
// and its response, with the options every request gets (http.hpp), the
// callbacks that collect the response, and the body limit.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "http_proxy.hpp"
#include "http_redirect.hpp"
#include "platform/http.hpp"

namespace zelvo_platform::http {

// The limits of one transfer, as they stand on a fast link: they grow with
// the round trip the transfer measures, or the latest ones to the same peer
// (link_limits.hpp).
struct TransferLimits {
    // For the whole request, counted from `started` (the start of the
    // request's first transfer, so that a redirect chain shares it); none:
    // no limit.
    std::optional<std::chrono::milliseconds> total;
    // For setting up this transfer's connection (TCP, and TLS for https);
    // none: only the total limit bounds it.
    std::optional<std::chrono::milliseconds> connect;
    // Set up the connection (through the proxy, TLS verified) and end there:
    // no request is sent and the response stays empty.
    bool connect_only = false;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

struct TransferResult {
    Response response;
    // The location a redirect answer names, made absolute; empty when it
    // names none.
    std::string redirect_url;
};

// Sends `hop` through `proxy` (or directly), trusting the certificates at
// `trust` for TLS, and collects the response.
// Errors name hop.url:
//   Request  no answer (connection, TLS, a time limit, which the error
//            names with its value, a body over the
//            limit, a response that cannot be kept), with what kept it
//            from one (Error::Failure) where libcurl tells;
//   Builder  an option libcurl refuses, or TLS when libcurl's TLS is not
//            OpenSSL 3.
// Only called once curl_library() has loaded.
std::expected<TransferResult, Error> transfer(const Hop& hop, const ProxyOptions& proxy,
                                              const tls::TrustLocations& trust,
                                              const TransferLimits& limits);

}  // namespace zelvo_platform::http
