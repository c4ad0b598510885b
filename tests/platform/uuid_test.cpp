#include "platform/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using zelvo_platform::Uuid;
using zelvo_platform::UuidError;

constexpr const char* canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

struct AcceptedForm {
    const char* name;
    const char* text;
};

TEST(UuidParse, EveryAcceptedFormReadsTheSameValueAndRendersLowerCaseHyphenated) {
    const AcceptedForm forms[] = {
        {"hyphenated", "67e55044-10b1-426f-9247-bb680e5fe0c8"},
        {"hyphenated upper case", "67E55044-10B1-426F-9247-BB680E5FE0C8"},
        {"32 digits", "67e5504410b1426f9247bb680e5fe0c8"},
        {"32 digits mixed case", "67E5504410b1426F9247Bb680e5fE0C8"},
        {"braced", "{67e55044-10b1-426f-9247-bb680e5fe0c8}"},
        {"braced upper case", "{67E55044-10B1-426F-9247-BB680E5FE0C8}"},
        {"urn", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"},
        {"urn upper-case digits", "urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8"},
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form.name);
        auto uuid = Uuid::parse(form.text);
        ASSERT_TRUE(uuid.has_value()) << uuid.error().display();
        EXPECT_EQ(uuid->to_string(), canonical);
    }
}

TEST(UuidParse, ByteOrderFollowsTheText) {
    auto uuid = Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");
    ASSERT_TRUE(uuid.has_value());
    const Uuid::Bytes expected{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                               0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    EXPECT_EQ(uuid->bytes(), expected);
    EXPECT_EQ(Uuid(expected).to_string(), "00112233-4455-6677-8899-aabbccddeeff");
}

struct RejectedForm {
    const char* name;
    const char* text;
    const char* diagnostic;
};

TEST(UuidParse, RejectsOtherTexts) {
    const RejectedForm forms[] = {
        {"empty", "", "InvalidLength { length: 0 }"},
        {"31 digits", "67e5504410b1426f9247bb680e5fe0c", "InvalidLength { length: 31 }"},
        {"33 digits", "67e5504410b1426f9247bb680e5fe0c88", "InvalidLength { length: 33 }"},
        {"non-hex digit", "67e5504410b1426f9247bb680e5fe0cg",
         R"(InvalidCharacter { found: "g", position: 31 })"},
        {"non-hex in hyphenated", "67e55044-10b1-426f-9247-bb680e5fe0cz",
         R"(InvalidCharacter { found: "z", position: 35 })"},
        {"hyphen misplaced", "67e5504-410b1-426f-9247-bb680e5fe0c8",
         "InvalidGroups { position: 7 }"},
        {"digit where a hyphen belongs", "67e550441-0b1-426f-9247-bb680e5fe0c8",
         "InvalidGroups { position: 8 }"},
        {"hyphen replaced", "67e55044x10b1-426f-9247-bb680e5fe0c8",
         R"(InvalidCharacter { found: "x", position: 8 })"},
        {"leading blank", " 67e55044-10b1-426f-9247-bb680e5fe0c8", "InvalidLength { length: 37 }"},
        {"braces around 32 digits", "{67e5504410b1426f9247bb680e5fe0c8}",
         "InvalidLength { length: 34 }"},
        {"unclosed brace", "{67e55044-10b1-426f-9247-bb680e5fe0c8)",
         "InvalidCharacter { found: \")\", position: 37 }"},
        {"urn with 32 digits", "urn:uuid:67e5504410b1426f9247bb680e5fe0c8",
         "InvalidLength { length: 41 }"},
        {"other urn prefix", "urn:uid:-67e55044-10b1-426f-9247-bb680e5fe0c8",
         "InvalidLength { length: 45 }"},
        {"digit position reported within urn", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c!",
         R"(InvalidCharacter { found: "!", position: 44 })"},
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form.name);
        auto uuid = Uuid::parse(form.text);
        ASSERT_FALSE(uuid.has_value()) << uuid->to_string();
        EXPECT_EQ(uuid.error().diagnostic(), form.diagnostic);
    }
}

TEST(UuidError, DisplayTextOfEachCase) {
    const struct {
        UuidError error;
        const char* display;
    } cases[] = {
        {UuidError::InvalidLength{35},
         "invalid length 35, expected 32 hexadecimal digits or the hyphenated 8-4-4-4-12 form"},
        {UuidError::InvalidCharacter{'z', 3}, "invalid character `z` at position 3"},
        {UuidError::InvalidGroups{7},
         "invalid group layout at position 7, expected hyphens between groups of 8-4-4-4-12 "
         "digits"},
        {UuidError::RandomSource{}, "the random source failed"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display) << c.error.diagnostic();
    }
}

struct FoundCharacter {
    const char* name;
    std::string text;
    std::string diagnostic;
};

// The character found is written as a quoted string: a quote, a backslash or
// a control character in it must not break the record text.
TEST(UuidParse, DiagnosticQuotesTheCharacterFound) {
    const std::string digits = "67e5504410b1426f9247bb680e5fe0c";
    const FoundCharacter cases[] = {
        {"letter", digits + "z", R"(InvalidCharacter { found: "z", position: 31 })"},
        {"quote", digits + "\"", R"(InvalidCharacter { found: "\"", position: 31 })"},
        {"backslash", digits + "\\", R"(InvalidCharacter { found: "\\", position: 31 })"},
        {"line feed", digits + "\n", R"(InvalidCharacter { found: "\n", position: 31 })"},
        {"NUL", digits + std::string(1, '\0'), R"(InvalidCharacter { found: "\0", position: 31 })"},
        {"other control character", digits + "\x01",
         R"(InvalidCharacter { found: "\u{1}", position: 31 })"},
        {"closing brace replaced", "{67e55044-10b1-426f-9247-bb680e5fe0c8\"",
         R"(InvalidCharacter { found: "\"", position: 37 })"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto uuid = Uuid::parse(c.text);
        ASSERT_FALSE(uuid.has_value()) << uuid->to_string();
        EXPECT_EQ(uuid.error().diagnostic(), c.diagnostic);
    }
}

TEST(UuidNewV4, SetsVersionAndVariantAndDiffersEachTime) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        auto uuid = Uuid::new_v4();
        ASSERT_TRUE(uuid.has_value());
        EXPECT_EQ(uuid->version(), 4);
        EXPECT_EQ(uuid->bytes()[8] & 0xC0, 0x80) << "RFC 4122 variant";
        const std::string text = uuid->to_string();
        EXPECT_EQ(text[14], '4');
        EXPECT_TRUE(seen.insert(text).second) << "repeated " << text;
    }
}

}  // namespace
