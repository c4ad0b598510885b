#include "platform/url.hpp"

#include <algorithm>
#include <memory>

#include "curl_library.hpp"
#include "platform/text_format.hpp"
#include "url_parser.hpp"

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

// A libcurl URL handle of the loaded library, and the texts it hands out.
struct UrlHandleRelease {
    const CurlLibrary* curl;
    void operator()(CURLU* handle) const { curl->url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleRelease>;

// One part of the URL in `handle`, or nothing when it has none.
std::optional<std::string> part_of(const CurlLibrary& curl, const CURLU* handle, CURLUPart part,
                                   unsigned flags = 0) {
    char* value = nullptr;
    if (curl.url_get(handle, part, &value, flags) != CURLUE_OK || value == nullptr)
        return std::nullopt;
    std::string text(value);
    curl.free(value);
    return text;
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
    // The text may be a peer's (a redirect's target): shown escaped.
    return "invalid URL '" + debug_escape(redact_url_user_info(url)) + "': " + cause;
}

Record UrlError::to_record() const {
    return Record::structure("UrlError")
        .field("url", Record::quoted(redact_url_user_info(url)))
        .field("cause", Record::quoted(cause));
}

std::expected<Url, UrlError> UrlParser::parse(std::string_view text, Schemes schemes) {
    std::string owned(text);
    const auto& library = curl_library();
    if (!library) {
        return std::unexpected(UrlError{owned, library.error()});
    }
    const CurlLibrary& curl = *library;
    UrlHandle handle(curl.url(), UrlHandleRelease{&curl});
    if (!handle) {
        return std::unexpected(UrlError{owned, "out of memory"});
    }
    // Without a guessing flag the parser demands a scheme, so only absolute
    // URLs pass.
    const unsigned flags = schemes == Schemes::Any ? CURLU_NON_SUPPORT_SCHEME : 0;
    if (CURLUcode code = curl.url_set(handle.get(), CURLUPART_URL, owned.c_str(), flags);
        code != CURLUE_OK) {
        return std::unexpected(UrlError{owned, curl.url_strerror(code)});
    }

    Url url;
    auto href = part_of(curl, handle.get(), CURLUPART_URL);
    if (!href) {
        return std::unexpected(UrlError{owned, "cannot be written back"});
    }
    url.href_ = std::move(*href);
    url.scheme_ = ascii_lowercase(part_of(curl, handle.get(), CURLUPART_SCHEME).value_or(""));
    // A parsed text starts with its scheme.
    url.written_scheme_ = owned.substr(0, url.scheme_.size());
    url.host_ = part_of(curl, handle.get(), CURLUPART_HOST).value_or("");
    url.port_ = part_of(curl, handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
    url.path_ = part_of(curl, handle.get(), CURLUPART_PATH).value_or("/");
    url.query_ = part_of(curl, handle.get(), CURLUPART_QUERY);
    url.user_ = part_of(curl, handle.get(), CURLUPART_USER, CURLU_URLDECODE);
    url.password_ = part_of(curl, handle.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
    url.href_without_user_info_ = url.href_;
    if (url.user_ || url.password_) {
        curl.url_set(handle.get(), CURLUPART_USER, nullptr, 0);
        curl.url_set(handle.get(), CURLUPART_PASSWORD, nullptr, 0);
        auto bare = part_of(curl, handle.get(), CURLUPART_URL);
        if (!bare) {
            return std::unexpected(UrlError{owned, "cannot be written back"});
        }
        url.href_without_user_info_ = std::move(*bare);
    }
    url.text_ = std::move(owned);
    return url;
}

std::expected<Url, UrlError> parse_absolute_url(std::string_view text) {
    return UrlParser::parse(text, UrlParser::Schemes::Any);
}

}  // namespace zelvo_platform
