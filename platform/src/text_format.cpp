#include "platform/text_format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace zelvo_platform {

namespace {

struct CodePointRange {
    char32_t first;
    char32_t last;
};

#include "unicode_tables.inc"

constexpr char kHex[] = "0123456789abcdef";
constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at `text[pos]`. Returns the code point and
// advances `pos`; an invalid sequence gives U+FFFD and advances past its
// longest valid prefix (at least one byte), so each invalid sequence is
// replaced by exactly one U+FFFD.
char32_t decode_one(std::string_view text, std::size_t& pos) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    std::size_t length = 0;
    char32_t code = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
        if (lead == 0xE0) {
            low = 0xA0;
        } else if (lead == 0xED) {
            high = 0x9F;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
        if (lead == 0xF0) {
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F;
        }
    } else {
        ++pos;
        return kReplacement;
    }
    std::size_t i = pos + 1;
    for (std::size_t n = 1; n < length; ++n, ++i) {
        if (i >= text.size() || byte(i) < low || byte(i) > high) {
            pos = i;
            return kReplacement;
        }
        code = (code << 6) | (byte(i) & 0x3F);
        low = 0x80;
        high = 0xBF;
    }
    pos = i;
    return code;
}

void append_utf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

bool shown_escaped(char32_t code) {
    const auto* end = std::end(kEscapedRanges);
    const auto* it = std::upper_bound(
        std::begin(kEscapedRanges), end, code,
        [](char32_t value, const CodePointRange& range) { return value < range.first; });
    if (it == std::begin(kEscapedRanges)) {
        return false;
    }
    --it;
    return code <= it->last;
}

// The shortest decimal digits that read back as `value` (finite, non-zero,
// positive): digits d and exponent k with value = d * 10^k.
struct Decimal {
    std::string digits;
    int exponent = 0;
    int point() const { return static_cast<int>(digits.size()) + exponent; }
};

Decimal shortest_decimal(float value) {
    char buffer[64];
    auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    // Form: D[.DDDD]e[+-]XX
    std::size_t e = text.find('e');
    Decimal decimal;
    for (char c : text.substr(0, e)) {
        if (c != '.') {
            decimal.digits.push_back(c);
        }
    }
    int exp10 = 0;
    std::string_view exponent_text = text.substr(e + 1);
    if (!exponent_text.empty() && exponent_text.front() == '+') {
        exponent_text.remove_prefix(1);
    }
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exp10);
    while (decimal.digits.size() > 1 && decimal.digits.back() == '0') {
        decimal.digits.pop_back();
    }
    decimal.exponent = exp10 - static_cast<int>(decimal.digits.size()) + 1;
    return decimal;
}

std::string exponent_form(const Decimal& decimal) {
    std::string out(1, decimal.digits.front());
    if (decimal.digits.size() > 1) {
        out.push_back('.');
        out.append(decimal.digits, 1);
    }
    out.push_back('e');
    out += std::to_string(decimal.point() - 1);
    return out;
}

// Plain decimal with at least one digit after the point.
std::string plain_form(const Decimal& decimal) {
    int p = decimal.point();
    if (decimal.exponent >= 0) {
        return decimal.digits + std::string(static_cast<std::size_t>(decimal.exponent), '0') + ".0";
    }
    if (p > 0) {
        return decimal.digits.substr(0, static_cast<std::size_t>(p)) + "." +
               decimal.digits.substr(static_cast<std::size_t>(p));
    }
    return "0." + std::string(static_cast<std::size_t>(-p), '0') + decimal.digits;
}

std::optional<std::string> zero_text(float value) {
    if (value == 0.0f) {
        return std::signbit(value) ? "-0.0" : "0.0";
    }
    return std::nullopt;
}

}  // namespace

std::string json_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[byte >> 4]);
                    out.push_back(kHex[byte & 0xF]);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
    return out;
}

std::string json_float(float value) {
    if (!std::isfinite(value)) {
        return "null";
    }
    if (auto zero = zero_text(value)) {
        return *zero;
    }
    std::string sign = value < 0 ? "-" : "";
    Decimal decimal = shortest_decimal(std::fabs(value));
    int p = decimal.point();
    if (decimal.exponent >= 0 && p <= 13) {
        return sign + plain_form(decimal);
    }
    if (p >= 1 && p <= 13) {
        return sign + plain_form(decimal);
    }
    if (p >= -5 && p <= 0) {
        return sign + "0." + std::string(static_cast<std::size_t>(-p), '0') + decimal.digits;
    }
    return sign + exponent_form(decimal);
}

std::string debug_float(float value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "inf" : "-inf";
    }
    if (auto zero = zero_text(value)) {
        return *zero;
    }
    std::string sign = value < 0 ? "-" : "";
    float magnitude = std::fabs(value);
    Decimal decimal = shortest_decimal(magnitude);
    if (magnitude >= 1e16f || magnitude < 1e-4f) {
        return sign + exponent_form(decimal);
    }
    return sign + plain_form(decimal);
}

std::string debug_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t code = decode_one(text, pos);
        switch (code) {
            case U'\0':
                out += "\\0";
                continue;
            case U'\t':
                out += "\\t";
                continue;
            case U'\r':
                out += "\\r";
                continue;
            case U'\n':
                out += "\\n";
                continue;
            case U'\\':
                out += "\\\\";
                continue;
            case U'"':
                out += "\\\"";
                continue;
            default:
                break;
        }
        if (shown_escaped(code)) {
            char buffer[8];
            auto result =
                std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::uint32_t>(code), 16);
            out += "\\u{";
            out.append(buffer, result.ptr);
            out.push_back('}');
        } else {
            append_utf8(out, code);
        }
    }
    out.push_back('"');
    return out;
}

std::string indent_following_lines(std::string_view text, std::size_t spaces) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out.push_back(c);
        if (c == '\n') {
            out.append(spaces, ' ');
        }
    }
    return out;
}

std::string_view trim_ascii_whitespace(std::string_view text) {
    auto is_space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    };
    while (!text.empty() && is_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

std::string ascii_lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t start = pos;
        char32_t code = decode_one(bytes, pos);
        if (code == kReplacement &&
            !(pos - start == 3 && bytes.substr(start, 3) == "\xEF\xBF\xBD")) {
            append_utf8(out, kReplacement);
        } else {
            out.append(bytes.substr(start, pos - start));
        }
    }
    return out;
}

}  // namespace zelvo_platform
