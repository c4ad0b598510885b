#include "platform/url.hpp"

#include <algorithm>
#include <memory>

#include "curl_library.hpp"
#include "platform/text_format.hpp"

namespace zelvo_platform {

namespace {

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

// Replaces the user-info of the authority starting at `start` in `text`,
// which ends at the first character of `ends` (or the end of the text).
// Returns where the authority ends in the result.
std::size_t redact_authority(std::string& text, std::size_t start, std::string_view ends) {
    std::size_t end = text.find_first_of(ends, start);
    if (end == std::string::npos)
        end = text.size();
    const std::size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < start)
        return end;
    text.replace(start, at - start, "***");
    return start + 3 + (end - at);
}

}  // namespace

std::string redact_url_user_info(std::string_view url) {
    std::string text(url);
    const std::size_t separator = text.find("://");
    std::size_t start = 0;
    if (separator != std::string::npos &&
        std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(separator),
                    is_scheme_char)) {
        start = separator + 3;
    }
    redact_authority(text, start, "/?#");
    return text;
}

std::string redact_user_info_in_text(std::string_view text) {
    std::string result(text);
    std::size_t from = 0;
    for (std::size_t separator; (separator = result.find("://", from)) != std::string::npos;) {
        // The authority ends where a URL does within prose as well: at white
        // space or a quote.
        from = redact_authority(result, separator + 3, "/?# \t\r\n'\"<>`");
    }
    return result;
}

std::string UrlError::display() const {
    return "invalid URL '" + redact_url_user_info(url) + "': " + cause;
}

std::string UrlError::diagnostic() const {
    return "UrlError { url: " + debug_quote(redact_url_user_info(url)) +
           ", cause: " + debug_quote(cause) + " }";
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
