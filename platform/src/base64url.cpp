#include "platform/base64url.hpp"

#include <array>
#include <cstdint>

namespace zelvo_platform {

namespace {

constexpr std::string_view url_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view standard_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of `c` in `alphabet`, or -1.
int sextet(char c, std::string_view alphabet) {
    const std::size_t value = alphabet.find(c);
    return value == std::string_view::npos ? -1 : static_cast<int>(value);
}

// Decodes the sextets gathered from a text. `last_offset` is the text offset
// of the last character, for the error of non-zero unused bits.
std::expected<std::string, Base64Error> join_sextets(const std::string& sextets,
                                                     std::size_t last_offset) {
    const std::size_t rest = sextets.size() % 4;
    if (rest == 1) {
        return std::unexpected(Base64Error(Base64Error::Kind::InvalidLength, sextets.size()));
    }
    std::string out;
    out.reserve(sextets.size() / 4 * 3 + 2);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const char s : sextets) {
        buffer = (buffer << 6) | static_cast<std::uint8_t>(s);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    // Two or four bits are left over after a partial group; they must be zero
    // so that every byte string has exactly one encoding.
    if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) {
        return std::unexpected(Base64Error(Base64Error::Kind::InvalidPadding, last_offset));
    }
    return out;
}

}  // namespace

std::string Base64Error::display() const {
    switch (kind_) {
        case Kind::InvalidByte:
            return "invalid byte at offset " + std::to_string(position_);
        case Kind::InvalidLength:
            return "invalid length";
        case Kind::InvalidPadding:
            return "invalid padding at offset " + std::to_string(position_);
    }
    return {};
}

std::string Base64Error::diagnostic() const {
    switch (kind_) {
        case Kind::InvalidByte:
            return "InvalidByte(" + std::to_string(position_) + ")";
        case Kind::InvalidLength:
            return "InvalidLength";
        case Kind::InvalidPadding:
            return "InvalidPadding(" + std::to_string(position_) + ")";
    }
    return {};
}

std::string base64url_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = (static_cast<std::uint8_t>(bytes[i]) << 16) |
                                    (static_cast<std::uint8_t>(bytes[i + 1]) << 8) |
                                    static_cast<std::uint8_t>(bytes[i + 2]);
        out.push_back(url_alphabet[(group >> 18) & 0x3F]);
        out.push_back(url_alphabet[(group >> 12) & 0x3F]);
        out.push_back(url_alphabet[(group >> 6) & 0x3F]);
        out.push_back(url_alphabet[group & 0x3F]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16;
        out.push_back(url_alphabet[(group >> 18) & 0x3F]);
        out.push_back(url_alphabet[(group >> 12) & 0x3F]);
    } else if (rest == 2) {
        const std::uint32_t group = (static_cast<std::uint8_t>(bytes[i]) << 16) |
                                    (static_cast<std::uint8_t>(bytes[i + 1]) << 8);
        out.push_back(url_alphabet[(group >> 18) & 0x3F]);
        out.push_back(url_alphabet[(group >> 12) & 0x3F]);
        out.push_back(url_alphabet[(group >> 6) & 0x3F]);
    }
    return out;
}

std::expected<std::string, Base64Error> base64url_decode(std::string_view text) {
    std::string sextets;
    sextets.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const int value = sextet(text[i], url_alphabet);
        if (value < 0) {
            return std::unexpected(Base64Error(Base64Error::Kind::InvalidByte, i));
        }
        sextets.push_back(static_cast<char>(value));
    }
    return join_sextets(sextets, text.empty() ? 0 : text.size() - 1);
}

std::expected<std::string, Base64Error> base64_decode_padded(std::string_view text) {
    std::string sextets;
    sextets.reserve(text.size());
    std::size_t padding = 0;
    std::size_t last_offset = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n' || c == '\r' || c == ' ' || c == '\t') {
            continue;
        }
        if (c == '=') {
            ++padding;
            continue;
        }
        const int value = sextet(c, standard_alphabet);
        if (value < 0 || padding > 0) {
            // A data character after "=" is as wrong as a foreign byte.
            const auto kind =
                value < 0 ? Base64Error::Kind::InvalidByte : Base64Error::Kind::InvalidPadding;
            return std::unexpected(Base64Error(kind, i));
        }
        sextets.push_back(static_cast<char>(value));
        last_offset = i;
    }
    if ((sextets.size() + padding) % 4 != 0 || padding > 2) {
        return std::unexpected(Base64Error(Base64Error::Kind::InvalidPadding, text.size()));
    }
    return join_sextets(sextets, last_offset);
}

}  // namespace zelvo_platform
