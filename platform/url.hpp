// Checking that a text is an absolute URL (a scheme and what follows it).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace zelvo_platform {

struct UrlError {
    std::string url;
    std::string cause;  // the URL parser's description, e.g. "No scheme part in the URL"

    // "invalid URL 'example.com/oidc': No scheme part in the URL"
    std::string display() const;
    std::string diagnostic() const;
};

// The URL as given when it parses as an absolute URL.
[[nodiscard]] std::expected<std::string, UrlError> parse_absolute_url(std::string_view text);

}  // namespace zelvo_platform
