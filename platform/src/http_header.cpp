/*
 * Checks header names and values against fixed byte classes and compares names after lowering
 * ASCII letters, so the locale plays no part.
 */
#include "http_header.hpp"

#include <algorithm>

#include "platform/text_format.hpp"

namespace zelvo_platform::http {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ascii_lowercase(a) == ascii_lowercase(b);
}

bool is_token(std::string_view text) {
    if (text.empty())
        return false;
    return std::all_of(text.begin(), text.end(), [](unsigned char c) {
        if (c >= '0' && c <= '9')
            return true;
        // Setting bit 0x20 folds A-Z onto a-z: 'A' (0x41) becomes 0x61. A byte above 0x7F keeps
        // its high bit and stays outside the range.
        if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')
            return true;
        return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
               std::string_view::npos;
    });
}

std::optional<std::string> header_fault(const Header& header) {
    if (!is_token(header.first))
        return "invalid header name";
    // An empty value passes. The unsigned parameter matters: as a negative signed char, a byte
    // such as 0xC3 would fail the 0x20 test.
    const bool value_ok =
        std::all_of(header.second.begin(), header.second.end(),
                    [](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); });
    if (!value_ok)
        return "invalid value for header \"" + header.first + "\"";
    return std::nullopt;
}

bool has_header(const std::vector<Header>& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const Header& h) { return iequals(h.first, name); });
}

}  // namespace zelvo_platform::http
