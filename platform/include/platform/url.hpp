// Checking that a text is an absolute URL (a scheme and what follows it).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace zelvo_platform {

struct UrlError {
    std::string url;
    std::string cause;  // the URL parser's description, e.g. "No scheme part in the URL"

    // "invalid URL 'example.com/oidc': No scheme part in the URL" (the URL
    // without user-info, see redact_url_user_info)
    std::string display() const;
    std::string diagnostic() const;
};

// The URL with the user-info part of its authority (a user name and
// password before an "@") replaced by "***":
// "http://user:pw@proxy:3128/" gives "http://***@proxy:3128/". Without a
// "scheme://" the authority starts the text ("user:pw@proxy:3128"). Any
// other text comes back unchanged. Texts are made from this form only, so
// no credential written into a URL reaches a log line or an error text.
std::string redact_url_user_info(std::string_view url);

// The same for every "scheme://" URL found within a free text, such as a
// library's error message that quotes a URL.
std::string redact_user_info_in_text(std::string_view text);

// The URL as given when it parses as an absolute URL.
[[nodiscard]] std::expected<std::string, UrlError> parse_absolute_url(std::string_view text);

}  // namespace zelvo_platform
