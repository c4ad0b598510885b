// The rules for the headers of a request: which names and values may be
// sent, and how names are compared.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.hpp"

namespace zelvo_platform::http {

// Equal but for ASCII letter case, as header names (and host names) compare.
bool iequals(std::string_view a, std::string_view b);

// RFC 9110 token: the characters allowed in a method or a header name.
bool is_token(std::string_view text);

// Why `header` cannot be sent ("invalid header name", "invalid value for
// header \"authorization\""), or nothing when it can. A value may hold
// visible characters, spaces, tabs and bytes above 0x7F, but no control
// character (above all no line break that would start a header of its
// own). The value is never quoted: it may be a credential.
std::optional<std::string> header_fault(const Header& header);

// Whether `headers` hold one of this name, letter case ignored.
bool has_header(const std::vector<Header>& headers, std::string_view name);

}  // namespace zelvo_platform::http
