#include "platform/text.hpp"

#include <algorithm>

namespace zelvo_platform {

namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// The well-formed UTF-8 sequences by their lead byte: how long the sequence
// is and which bytes may follow the lead. Every byte after the second lies
// in 80..BF; the second does too except where the range is narrower to keep
// out overlong forms (E0, F0), surrogates (ED) and code points past U+10FFFF
// (F4). A byte from 80 to C1 or from F5 to FF never leads.
struct LeadBytes {
    unsigned char first;
    unsigned char last;
    std::size_t length;
    unsigned char second_low;
    unsigned char second_high;
};

constexpr LeadBytes kLeadBytes[] = {
    {0xC2, 0xDF, 2, 0x80, 0xBF},  // U+0080..U+07FF
    {0xE0, 0xE0, 3, 0xA0, 0xBF},  // U+0800..U+0FFF
    {0xE1, 0xEC, 3, 0x80, 0xBF},  // U+1000..U+CFFF
    {0xED, 0xED, 3, 0x80, 0x9F},  // U+D000..U+D7FF
    {0xEE, 0xEF, 3, 0x80, 0xBF},  // U+E000..U+FFFF
    {0xF0, 0xF0, 4, 0x90, 0xBF},  // U+10000..U+3FFFF
    {0xF1, 0xF3, 4, 0x80, 0xBF},  // U+40000..U+FFFFF
    {0xF4, 0xF4, 4, 0x80, 0x8F},  // U+100000..U+10FFFF
};

}  // namespace

bool is_ascii_whitespace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim_leading_ascii_whitespace(std::string_view text) {
    while (!text.empty() && is_ascii_whitespace(text.front())) {
        text.remove_prefix(1);
    }
    return text;
}

std::string_view trim_ascii_whitespace(std::string_view text) {
    text = trim_leading_ascii_whitespace(text);
    while (!text.empty() && is_ascii_whitespace(text.back())) {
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

Utf8Sequence decode_utf8(std::string_view bytes) {
    const auto lead = static_cast<unsigned char>(bytes.front());
    if (lead < 0x80) {
        return {lead, 1};
    }
    const auto* rule = std::find_if(
        std::begin(kLeadBytes), std::end(kLeadBytes),
        [lead](const LeadBytes& leads) { return lead >= leads.first && lead <= leads.last; });
    if (rule == std::end(kLeadBytes)) {
        return {std::nullopt, 1};
    }
    // The lead keeps 5, 4 or 3 bits of the code point after its length marker.
    char32_t code_point = lead & (0x7Fu >> rule->length);
    unsigned char low = rule->second_low;
    unsigned char high = rule->second_high;
    for (std::size_t i = 1; i < rule->length; ++i) {
        if (i >= bytes.size()) {
            return {std::nullopt, i};
        }
        const auto next = static_cast<unsigned char>(bytes[i]);
        if (next < low || next > high) {
            return {std::nullopt, i};
        }
        code_point = (code_point << 6) | (next & 0x3Fu);
        low = 0x80;
        high = 0xBF;
    }
    return {code_point, rule->length};
}

bool is_valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        const Utf8Sequence sequence = decode_utf8(bytes);
        if (!sequence.code_point) {
            return false;
        }
        bytes.remove_prefix(sequence.length);
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const Utf8Sequence sequence = decode_utf8(bytes);
        out += sequence.code_point ? bytes.substr(0, sequence.length) : kReplacementCharacter;
        bytes.remove_prefix(sequence.length);
    }
    return out;
}

std::string_view utf8_prefix(std::string_view bytes, std::size_t most) {
    std::size_t end = 0;
    while (end < bytes.size()) {
        const std::size_t length = decode_utf8(bytes.substr(end)).length;
        if (length > most - end) {
            break;
        }
        end += length;
    }
    return bytes.substr(0, end);
}

}  // namespace zelvo_platform
