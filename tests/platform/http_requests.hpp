// What the tests of the HTTP client send to their loopback servers.
#pragma once

#include <chrono>
#include <string>

#include "platform/http.hpp"
#include "support/http_server.hpp"

namespace zelvo_test {

// A server's answer of 200 with "done".
inline CannedResponse ok_text(const RecordedRequest&) {
    return CannedResponse{200, {}, "done"};
}

// A GET of `url` with a limit of 10 s, through `network`.
inline zelvo_platform::http::Request get(std::string url,
                                         zelvo_platform::http::NetworkSettings network = {}) {
    zelvo_platform::http::Request request;
    request.url = std::move(url);
    request.total_timeout = std::chrono::seconds(10);
    request.network = std::move(network);
    return request;
}

}  // namespace zelvo_test
