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
    unsigned value = 0;
    const std::from_chars_result read = std::from_chars(&c, &c + 1, value, 16);
    return read.ec == std::errc() ? static_cast<int>(value) : -1;
}

bool is_hyphen_position(std::size_t i) {
    return i == 8 || i == 13 || i == 18 || i == 23;
}

// Reads 32 digits, or 36 characters with hyphens at 8, 13, 18 and 23.
// `offset` is where `text` starts in the caller's whole text, for positions.
std::expected<Uuid, UuidError> parse_digits(std::string_view text, std::size_t offset,
                                            bool hyphenated) {
    Uuid::Bytes bytes{};
    std::size_t digit = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (hyphenated && is_hyphen_position(i)) {
            if (c == '-') {
                continue;
            }
            if (hex_value(c) >= 0) {
                return std::unexpected(UuidError(UuidError::Kind::InvalidGroups, offset + i));
            }
            return std::unexpected(
                UuidError(UuidError::Kind::InvalidCharacter, offset + i, std::string(1, c)));
        }
        const int value = hex_value(c);
        if (value < 0) {
            const auto kind =
                c == '-' ? UuidError::Kind::InvalidGroups : UuidError::Kind::InvalidCharacter;
            return std::unexpected(UuidError(kind, offset + i, std::string(1, c)));
        }
        bytes[digit / 2] =
            static_cast<std::uint8_t>(bytes[digit / 2] | (value << (digit % 2 ? 0 : 4)));
        ++digit;
    }
    return Uuid(bytes);
}

}  // namespace

std::string UuidError::display() const {
    switch (kind_) {
        case Kind::InvalidLength:
            return "invalid length " + std::to_string(position_) +
                   ", expected 32 hexadecimal digits or the hyphenated 8-4-4-4-12 form";
        case Kind::InvalidCharacter:
            return "invalid character `" + detail_ + "` at position " + std::to_string(position_);
        case Kind::InvalidGroups:
            return "invalid group layout at position " + std::to_string(position_) +
                   ", expected hyphens between groups of 8-4-4-4-12 digits";
        case Kind::RandomSource:
            return "the random source failed";
    }
    return {};
}

Record UuidError::to_record() const {
    const Record position = Record::atom(std::to_string(position_));
    switch (kind_) {
        case Kind::InvalidLength:
            return Record::structure("InvalidLength").field("length", position);
        case Kind::InvalidCharacter:
            // The character as found, in quotes.
            return Record::structure("InvalidCharacter")
                .field("found", Record::atom('"' + detail_ + '"'))
                .field("position", position);
        case Kind::InvalidGroups:
            return Record::structure("InvalidGroups").field("position", position);
        case Kind::RandomSource:
            return Record::atom("RandomSource");
    }
    return Record::atom("");
}

std::string UuidError::diagnostic() const {
    return to_record().compact();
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
            return std::unexpected(UuidError(UuidError::Kind::InvalidCharacter, text.size() - 1,
                                             std::string(1, text.back())));
        }
        return parse_digits(text.substr(1, hyphenated_length), 1, true);
    }
    if (text.size() == urn_prefix.size() + hyphenated_length && text.starts_with(urn_prefix)) {
        return parse_digits(text.substr(urn_prefix.size()), urn_prefix.size(), true);
    }
    return std::unexpected(UuidError(UuidError::Kind::InvalidLength, text.size()));
}

std::expected<Uuid, UuidError> Uuid::new_v4() {
    Bytes bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        return std::unexpected(UuidError(UuidError::Kind::RandomSource));
    }
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return Uuid(bytes);
}

std::string Uuid::to_string() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(hyphenated_length);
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
