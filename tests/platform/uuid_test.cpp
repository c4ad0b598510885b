#include "platform/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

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
    UuidError::Kind kind;
    std::size_t position;
};

TEST(UuidParse, RejectsOtherTexts) {
    const RejectedForm forms[] = {
        {"empty", "", UuidError::Kind::InvalidLength, 0},
        {"31 digits", "67e5504410b1426f9247bb680e5fe0c", UuidError::Kind::InvalidLength, 31},
        {"33 digits", "67e5504410b1426f9247bb680e5fe0c88", UuidError::Kind::InvalidLength, 33},
        {"non-hex digit", "67e5504410b1426f9247bb680e5fe0cg", UuidError::Kind::InvalidCharacter,
         31},
        {"non-hex in hyphenated", "67e55044-10b1-426f-9247-bb680e5fe0cz",
         UuidError::Kind::InvalidCharacter, 35},
        {"hyphen misplaced", "67e5504-410b1-426f-9247-bb680e5fe0c8", UuidError::Kind::InvalidGroups,
         7},
        {"hyphen replaced", "67e55044x10b1-426f-9247-bb680e5fe0c8",
         UuidError::Kind::InvalidCharacter, 8},
        {"leading blank", " 67e55044-10b1-426f-9247-bb680e5fe0c8", UuidError::Kind::InvalidLength,
         37},
        {"braces around 32 digits", "{67e5504410b1426f9247bb680e5fe0c8}",
         UuidError::Kind::InvalidLength, 34},
        {"unclosed brace", "{67e55044-10b1-426f-9247-bb680e5fe0c8)",
         UuidError::Kind::InvalidCharacter, 37},
        {"urn with 32 digits", "urn:uuid:67e5504410b1426f9247bb680e5fe0c8",
         UuidError::Kind::InvalidLength, 41},
        {"other urn prefix", "urn:uid:-67e55044-10b1-426f-9247-bb680e5fe0c8",
         UuidError::Kind::InvalidLength, 45},
        {"digit position reported within urn", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c!",
         UuidError::Kind::InvalidCharacter, 44},
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form.name);
        auto uuid = Uuid::parse(form.text);
        ASSERT_FALSE(uuid.has_value()) << uuid->to_string();
        EXPECT_EQ(uuid.error().kind(), form.kind) << uuid.error().diagnostic();
        EXPECT_EQ(uuid.error().position(), form.position) << uuid.error().diagnostic();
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
