/*
 * Checks base64url_encode against a table of byte strings and their expected text, which is
 * unpadded: one byte gives two characters, two give three.
 */
#include "platform/base64url.hpp"

#include <gtest/gtest.h>

namespace {

using zelvo_platform::base64url_encode;

// `bytes` is a std::string so that a row can hold NUL bytes, given an explicit length.
struct Vector {
    std::string bytes;
    const char* url;
};

// RFC 4648 section 10, plus bytes that meet the alphabet's last two
// characters.
const Vector vectors[] = {
    {"", ""},
    {"f", "Zg"},
    {"fo", "Zm8"},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg"},
    {"fooba", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy"},
    {std::string("\xfb\xff\xbf", 3), "-_-_"},
    {std::string("\x00\x00", 2), "AAA"},
};

TEST(Base64, EncodesTheStandardVectors) {
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.url);
        EXPECT_EQ(base64url_encode(v.bytes), v.url);
    }
}

}  // namespace
