// The one URL parser of the program (libcurl's URL API), behind
// parse_absolute_url and the HTTP client's parse of request and redirect
// URLs.
#pragma once

#include <expected>
#include <string_view>

#include "platform/url.hpp"

namespace zelvo_platform {

class UrlParser {
  public:
    // Which schemes a parse takes.
    enum class Schemes {
        // Any scheme, as with a general URL parser.
        Any,
        // Only those libcurl can fetch: another scheme fails with libcurl's
        // "Unsupported URL scheme".
        Fetchable,
    };

    // `text` as an absolute URL; the cause of a failure is libcurl's
    // description ("No scheme part in the URL").
    static std::expected<Url, UrlError> parse(std::string_view text, Schemes schemes);
};

}  // namespace zelvo_platform
