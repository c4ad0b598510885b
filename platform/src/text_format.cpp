#include "platform/text_format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "platform/text.hpp"

namespace zelvo_platform {

namespace {

struct CodePointRange {
    char32_t first;
    char32_t last;
};

#include "unicode_tables.inc"

constexpr char kHex[] = "0123456789abcdef";
constexpr char32_t kReplacement = 0xFFFD;
constexpr std::string_view kReplacementBytes = "\xEF\xBF\xBD";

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
    return '"' + debug_escape(text) + '"';
}

std::string debug_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        // An invalid sequence is shown as U+FFFD.
        const Utf8Sequence sequence = decode_utf8(text);
        const char32_t code = sequence.code_point.value_or(kReplacement);
        const std::string_view bytes =
            sequence.code_point ? text.substr(0, sequence.length) : kReplacementBytes;
        text.remove_prefix(sequence.length);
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
            out += bytes;
        }
    }
    return out;
}

}  // namespace zelvo_platform
