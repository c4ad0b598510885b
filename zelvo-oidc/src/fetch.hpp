// Fetching a document from the provider in one step: the request is sent, a
// final status from 400 to 599 is the HTTP client's Status error, and any
// other answer (3xx included) has its body decoded. A body that does not
// decode is a Decode error carrying the decoder's message ("error decoding
// response body: missing field `total`"). Each failure is the HTTP client's
// error, for the caller to wrap in its own.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http.hpp"

namespace zelvo_oidc {

template <class T>
[[nodiscard]] std::expected<T, zelvo_platform::http::Error> fetch_decoded(
    const zelvo_platform::http::Request& request,
    std::expected<T, std::string> (*decode)(std::string_view body)) {
    namespace http = zelvo_platform::http;
    auto response = http::send(request);
    if (!response) {
        return std::unexpected(std::move(response.error()));
    }
    if (auto status = http::status_error(*response)) {
        return std::unexpected(std::move(*status));
    }
    auto decoded = decode(response->body);
    if (!decoded) {
        return std::unexpected(http::Error::decode(std::move(decoded.error())));
    }
    return std::move(*decoded);
}

}  // namespace zelvo_oidc
