#include "platform/base64url.hpp"

#include <gtest/gtest.h>

namespace {

using zelvo_platform::base64_decode_padded;
using zelvo_platform::Base64Error;
using zelvo_platform::base64url_decode;
using zelvo_platform::base64url_encode;

struct Vector {
    std::string bytes;
    const char* url;
    const char* padded;
};

// RFC 4648 section 10, plus bytes that meet the two alphabet differences.
const Vector vectors[] = {
    {"", "", ""},
    {"f", "Zg", "Zg=="},
    {"fo", "Zm8", "Zm8="},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg", "Zm9vYg=="},
    {"fooba", "Zm9vYmE", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {std::string("\xfb\xff\xbf", 3), "-_-_", "+/+/"},
    {std::string("\x00\x00", 2), "AAA", "AAA="},
};

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.url);
        EXPECT_EQ(base64url_encode(v.bytes), v.url);
        auto url = base64url_decode(v.url);
        ASSERT_TRUE(url.has_value()) << url.error().display();
        EXPECT_EQ(*url, v.bytes);
        auto padded = base64_decode_padded(v.padded);
        ASSERT_TRUE(padded.has_value()) << padded.error().display();
        EXPECT_EQ(*padded, v.bytes);
    }
}

TEST(Base64, PaddedFormSkipsLineBreaksAndBlanks) {
    auto bytes = base64_decode_padded("Zm9v\r\nYmFy\n Zm9v\tYg==\n");
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, "foobarfoob");
}

struct Rejected {
    const char* name;
    const char* text;
    Base64Error::Kind kind;
};

TEST(Base64, UrlFormRejectsMalformedText) {
    const Rejected cases[] = {
        {"padding", "Zg==", Base64Error::Kind::InvalidByte},
        {"standard alphabet plus", "+/+/", Base64Error::Kind::InvalidByte},
        {"blank", "Zm9v Yg", Base64Error::Kind::InvalidByte},
        {"one character left over", "Zm9vY", Base64Error::Kind::InvalidLength},
        {"unused bits set", "Zh", Base64Error::Kind::InvalidPadding},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = base64url_decode(c.text);
        ASSERT_FALSE(bytes.has_value());
        EXPECT_EQ(bytes.error().kind(), c.kind) << bytes.error().diagnostic();
    }
}

TEST(Base64, PaddedFormRejectsMalformedText) {
    const Rejected cases[] = {
        {"missing padding", "Zg", Base64Error::Kind::InvalidPadding},
        {"too much padding", "Zg===", Base64Error::Kind::InvalidPadding},
        {"data after padding", "Zg==Zg==", Base64Error::Kind::InvalidPadding},
        {"url alphabet", "-_-_", Base64Error::Kind::InvalidByte},
        {"header line", "Proc-Type: 4,ENCRYPTED\nZg==", Base64Error::Kind::InvalidByte},
        {"unused bits set", "Zh==", Base64Error::Kind::InvalidPadding},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = base64_decode_padded(c.text);
        ASSERT_FALSE(bytes.has_value());
        EXPECT_EQ(bytes.error().kind(), c.kind) << bytes.error().diagnostic();
    }
}

}  // namespace
