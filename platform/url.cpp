#include "platform/url.hpp"

#include <curl/curl.h>

#include <memory>

#include "platform/text_format.hpp"

namespace zelvo_platform {

std::string UrlError::display() const {
    return "invalid URL '" + url + "': " + cause;
}

std::string UrlError::diagnostic() const {
    return "UrlError { url: " + debug_quote(url) + ", cause: " + debug_quote(cause) + " }";
}

std::expected<std::string, UrlError> parse_absolute_url(std::string_view text) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
    if (!handle) {
        return std::unexpected(UrlError{std::string(text), "out of memory"});
    }
    std::string owned(text);
    // Without a guessing flag the parser demands a scheme, so only absolute
    // URLs pass; any scheme is allowed, as with a general URL parser.
    CURLUcode code =
        curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (code != CURLUE_OK) {
        return std::unexpected(UrlError{owned, curl_url_strerror(code)});
    }
    return owned;
}

}  // namespace zelvo_platform
