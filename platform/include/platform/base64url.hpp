// Base64 in the two alphabets of RFC 4648: the URL-safe one without padding
// (JWS segments) and the standard one with padding (PEM bodies).
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace zelvo_platform {

// Why a text is not valid Base64.
class Base64Error {
  public:
    enum class Kind {
        // A byte outside the alphabet; `position` is its 0-based offset.
        InvalidByte,
        // A length no encoding produces (one character left over).
        InvalidLength,
        // Padding missing, misplaced, or unused bits in the last character set.
        InvalidPadding,
    };

    Base64Error(Kind kind, std::size_t position) : kind_(kind), position_(position) {}

    Kind kind() const { return kind_; }
    std::size_t position() const { return position_; }

    // "invalid byte at offset 4", "invalid length", "invalid padding at offset 10"
    std::string display() const;
    // InvalidByte(4), InvalidLength, InvalidPadding(10)
    std::string diagnostic() const;

  private:
    Kind kind_;
    std::size_t position_;
};

// URL-safe alphabet ("-" and "_"), no "=" padding.
std::string base64url_encode(std::string_view bytes);

// Reads unpadded URL-safe Base64. "=" padding, other bytes (also blanks) and
// non-zero unused trailing bits are refused.
[[nodiscard]] std::expected<std::string, Base64Error> base64url_decode(std::string_view text);

// Reads standard Base64 ("+" and "/") with its "=" padding, as in a PEM body.
// Line breaks, spaces and tabs between characters are skipped; anything else
// outside the alphabet, missing or misplaced padding and non-zero unused
// trailing bits are refused.
[[nodiscard]] std::expected<std::string, Base64Error> base64_decode_padded(std::string_view text);

}  // namespace zelvo_platform
