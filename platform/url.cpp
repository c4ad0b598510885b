#include "platform/url.hpp"

#include <memory>

#include "platform/curl_library.hpp"
#include "platform/text_format.hpp"

namespace zelvo_platform {

std::string UrlError::display() const {
    return "invalid URL '" + url + "': " + cause;
}

std::string UrlError::diagnostic() const {
    return "UrlError { url: " + debug_quote(url) + ", cause: " + debug_quote(cause) + " }";
}

std::expected<std::string, UrlError> parse_absolute_url(std::string_view text) {
    std::string owned(text);
    const auto& curl = curl_library();
    if (!curl) {
        return std::unexpected(UrlError{owned, curl.error()});
    }
    std::unique_ptr<CURLU, void (*)(CURLU*)> handle(curl->url(), curl->url_cleanup);
    if (!handle) {
        return std::unexpected(UrlError{owned, "out of memory"});
    }
    // Without a guessing flag the parser demands a scheme, so only absolute
    // URLs pass; any scheme is allowed, as with a general URL parser.
    CURLUcode code =
        curl->url_set(handle.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (code != CURLUE_OK) {
        return std::unexpected(UrlError{owned, curl->url_strerror(code)});
    }
    return owned;
}

}  // namespace zelvo_platform
