#include "platform/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
    const char* name;
    std::string bytes;
    bool valid;
};

TEST(Utf8, AcceptsWellFormedAndRejectsEveryIllFormedKind) {
    const Case cases[] = {
        {"ascii", "device.yml", true},
        {"two-byte", "Gr\xc3\xbc\xc3\x9f", true},
        {"three-byte", "\xe2\x82\xac", true},
        {"four-byte, last code point", "\xf4\x8f\xbf\xbf", true},
        {"embedded nul", std::string("a\0b", 3), true},
        {"stray continuation", "\x80", false},
        {"overlong two-byte", "\xc0\xaf", false},
        {"overlong three-byte", "\xe0\x80\xaf", false},
        {"surrogate", "\xed\xa0\x80", false},
        {"past U+10FFFF", "\xf4\x90\x80\x80", false},
        {"truncated at the end", "ok\xe2\x82", false},
        {"continuation missing mid-text", "\xe2\x28\xa1", false},
        {"latin-1 byte", "caf\xe9", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zelvo_platform::is_valid_utf8(c.bytes), c.valid) << c.name;
    }
}

}  // namespace
