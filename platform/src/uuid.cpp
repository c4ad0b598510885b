/*
 * Converts between 16-byte UUID values and their text, and draws random ones. Parsing picks the
 * written form by length first, strips braces or a URN prefix, and passes the digits to one shared
 * reader together with their offset, so error positions count from the start of the caller's text.
 * A failure comes back as one alternative of the error type, which renders itself as a sentence or
 * as a structured record. Writing gives the lower-case hyphenated form whichever form was read.
 */
#include "platform/uuid.hpp"

#include <openssl/rand.h>

#include <charconv>

namespace zelvo_platform {

namespace {

constexpr std::size_t simple_length = 32;
constexpr std::size_t hyphenated_length = 36;
constexpr std::string_view urn_prefix = "urn:uuid:";

// The value of a hexadecimal digit in either case, or -1.
int hex_value(char c) {
    // Both cases are read by base 16, so 'f' and 'F' give 15; a character that is no digit leaves
    // an error code and becomes -1.
    unsigned value = 0;
    const std::from_chars_result read = std::from_chars(&c, &c + 1, value, 16);
    return read.ec == std::errc() ? static_cast<int>(value) : -1;
}

// Counted within the 36 characters, without brace or prefix: 8 digits, then 8+1+4 = 13, 18 and 23.
bool is_hyphen_position(std::size_t i) {
    return i == 8 || i == 13 || i == 18 || i == 23;
}

// Reads 32 digits, or 36 characters with hyphens at 8, 13, 18 and 23.
// `offset` is where `text` starts in the caller's whole text, for positions.
std::expected<Uuid, UuidError> parse_digits(std::string_view text, std::size_t offset,
                                            bool hyphenated) {
    // Starts at zero because digits are ORed in. The caller has checked the length: 32, or 36 less
    // 4 hyphens, gives at most 32 digits, so `digit / 2` stays below 16.
    Uuid::Bytes bytes{};
    std::size_t digit = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const std::size_t position = offset + i;
        const int value = hex_value(c);
        if (hyphenated && is_hyphen_position(i)) {
            if (c == '-') {
                continue;
            }
            // A digit where a hyphen belongs means misplaced groups; other characters are reported
            // as themselves.
            if (value >= 0) {
                return std::unexpected(UuidError::InvalidGroups{position});
            }
            return std::unexpected(UuidError::InvalidCharacter{c, position});
        }
        if (value < 0) {
            // The reverse case: a hyphen where a digit belongs, which includes any hyphen in the
            // 32-digit form.
            if (c == '-') {
                return std::unexpected(UuidError::InvalidGroups{position});
            }
            return std::unexpected(UuidError::InvalidCharacter{c, position});
        }
        // Even digits fill the high half and odd ones the low half: "4f" makes 0x40, then 0x4F.
        bytes[digit / 2] =
            static_cast<std::uint8_t>(bytes[digit / 2] | (value << (digit % 2 ? 0 : 4)));
        ++digit;
    }
    return Uuid(bytes);
}

}  // namespace

// Positions are zero-based byte offsets: a 'g' right after an opening brace is at position 1.
std::string UuidError::display() const {
    return visit<std::string>(
        [](const InvalidLength& e) {
            return "invalid length " + std::to_string(e.length) +
                   ", expected 32 hexadecimal digits or the hyphenated 8-4-4-4-12 form";
        },
        [](const InvalidCharacter& e) {
            return "invalid character `" + std::string(1, e.found) + "` at position " +
                   std::to_string(e.position);
        },
        [](const InvalidGroups& e) {
            return "invalid group layout at position " + std::to_string(e.position) +
                   ", expected hyphens between groups of 8-4-4-4-12 digits";
        },
        [](const RandomSource&) { return std::string("the random source failed"); });
}

Record UuidError::to_record() const {
    auto number = [](std::size_t n) { return Record::atom(std::to_string(n)); };
    return visit<Record>(
        [&](const InvalidLength& e) {
            return Record::structure("InvalidLength").field("length", number(e.length));
        },
        [&](const InvalidCharacter& e) {
            return Record::structure("InvalidCharacter")
                .field("found", Record::quoted(std::string_view(&e.found, 1)))
                .field("position", number(e.position));
        },
        [&](const InvalidGroups& e) {
            return Record::structure("InvalidGroups").field("position", number(e.position));
        },
        [](const RandomSource&) { return Record::atom("RandomSource"); });
}

std::expected<Uuid, UuidError> Uuid::parse(std::string_view text) {
    if (text.size() == simple_length) {
        return parse_digits(text, 0, false);
    }
    if (text.size() == hyphenated_length) {
        return parse_digits(text, 0, true);
    }
    if (text.size() == hyphenated_length + 2 && text.front() == '{') {
        if (text.back() != '}') {
            // The closing character is checked before the digits, so its error, at position 37,
            // wins over an earlier bad digit.
            return std::unexpected(UuidError::InvalidCharacter{text.back(), text.size() - 1});
        }
        return parse_digits(text.substr(1, hyphenated_length), 1, true);
    }
    if (text.size() == urn_prefix.size() + hyphenated_length && text.starts_with(urn_prefix)) {
        return parse_digits(text.substr(urn_prefix.size()), urn_prefix.size(), true);
    }
    return std::unexpected(UuidError::InvalidLength{text.size()});
}

std::expected<Uuid, UuidError> Uuid::new_v4() {
    Bytes bytes{};
    // RAND_bytes reports success with 1 alone; on another result the buffer is not used.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        return std::unexpected(UuidError::RandomSource{});
    }
    // For example 0xAB becomes 0x4B, so the third group starts with 4.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return Uuid(bytes);
}

std::string Uuid::to_string() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(hyphenated_length);
    // Hyphens go before bytes 4, 6, 8 and 10, that is after 8, 12, 16 and 20 digits; 32 digits and
    // 4 hyphens fill the reserved 36.
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text.push_back('-');
        }
        text.push_back(digits[bytes_[i] >> 4]);
        text.push_back(digits[bytes_[i] & 0x0F]);
    }
    return text;
}

}  // namespace zelvo_platform
