// UUIDs (RFC 4122): reading the four usual text forms, the canonical text,
// and new random (version 4) values from OpenSSL's random source.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "platform/record_text.hpp"
#include "platform/variant_error.hpp"

namespace zelvo_platform {

// The cases of UuidError. Positions are 0-based byte offsets in the whole
// text.
struct UuidErrorCases {
    // The text has none of the accepted lengths.
    struct InvalidLength {
        std::size_t length;
    };
    // A character that is neither a hexadecimal digit nor a hyphen in its
    // place.
    struct InvalidCharacter {
        char found;
        std::size_t position;
    };
    // The hyphens do not split the digits into 8-4-4-4-12 groups.
    struct InvalidGroups {
        std::size_t position;
    };
    // The system's random source failed.
    struct RandomSource {};
    using Variant = std::variant<InvalidLength, InvalidCharacter, InvalidGroups, RandomSource>;
};

// Why a text is not a UUID, or why no new one could be made.
class UuidError : public VariantError<UuidError, UuidErrorCases> {
  public:
    using VariantError::VariantError;

    // "invalid character `z` at position 3", "invalid length 35, expected ...", ...
    std::string display() const;
    // InvalidCharacter { found: "z", position: 3 }, InvalidLength { length: 35 }, ...
    Record to_record() const;
};

class Uuid {
  public:
    using Bytes = std::array<std::uint8_t, 16>;

    // The nil UUID (all zero).
    Uuid() = default;
    explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

    // Reads one of these forms, hexadecimal digits in either case:
    //   "67e5504410b1426f9247bb680e5fe0c8"                 32 digits
    //   "67e55044-10b1-426f-9247-bb680e5fe0c8"             hyphenated
    //   "{67e55044-10b1-426f-9247-bb680e5fe0c8}"           hyphenated in braces
    //   "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"    hyphenated with prefix
    // Nothing else is accepted: no surrounding blanks, no braces around the
    // 32-digit form.
    [[nodiscard]] static std::expected<Uuid, UuidError> parse(std::string_view text);

    // A new random version-4 UUID (122 random bits from RAND_bytes). Fails
    // with RandomSource only when OpenSSL's generator cannot be seeded.
    [[nodiscard]] static std::expected<Uuid, UuidError> new_v4();

    const Bytes& bytes() const { return bytes_; }
    // The version number (4 for a random UUID).
    int version() const { return bytes_[6] >> 4; }

    // Lower-case hyphenated 8-4-4-4-12 text.
    std::string to_string() const;

    friend bool operator==(const Uuid&, const Uuid&) = default;

  private:
    Bytes bytes_{};
};

}  // namespace zelvo_platform
