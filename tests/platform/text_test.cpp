#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace zelvo_platform;

std::vector<std::string_view> lines_of(std::string_view text, CarriageReturns removed) {
    const Lines lines = split_lines(text, removed);
    return {lines.begin(), lines.end()};
}

TEST(SplitLines, EachCallerChoosesWhichCarriageReturnsGo) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string_view> before_line_feed;
        std::vector<std::string_view> at_every_line_end;
    };
    const Case cases[] = {
        {"line feeds", "a\nb\n", {"a", "b"}, {"a", "b"}},
        {"carriage return before line feed", "a\r\nb\r\n", {"a", "b"}, {"a", "b"}},
        {"lone carriage return kept", "a\rb\n", {"a\rb"}, {"a\rb"}},
        {"last line without line feed", "a\nb", {"a", "b"}, {"a", "b"}},
        {"carriage return ending the text", "a\r\nb\r", {"a", "b\r"}, {"a", "b"}},
        {"only a carriage return", "\r", {"\r"}, {""}},
        {"empty lines inside kept", "a\n\nb\n", {"a", "", "b"}, {"a", "", "b"}},
        {"empty text", "", {}, {}},
        {"single line feed", "\n", {""}, {""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lines_of(c.text, CarriageReturns::BeforeLineFeed), c.before_line_feed);
        EXPECT_EQ(lines_of(c.text, CarriageReturns::AtEveryLineEnd), c.at_every_line_end);
    }
}

TEST(AsciiText, TrimAndLowerCaseTouchOnlyAscii) {
    EXPECT_EQ(trim_ascii_whitespace(" \t\n\v\f\rword  word\r\n"), "word  word");
    EXPECT_EQ(trim_ascii_whitespace(" \t "), "");
    // A no-break space (U+00A0) is not ASCII white space.
    EXPECT_EQ(trim_ascii_whitespace("\xc2\xa0x\xc2\xa0"), "\xc2\xa0x\xc2\xa0");
    EXPECT_EQ(trim_leading_ascii_whitespace("  24683548 kB \n"), "24683548 kB \n");
    EXPECT_EQ(ascii_lowercase("DeBuG \xc3\x84Z"), "debug \xc3\x84z");
}

TEST(DecodeUtf8, CodePointOrInvalidSequenceWithItsLength) {
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<char32_t> code_point;
        std::size_t length;
    };
    const Case cases[] = {
        {"ascii, rest not read", "ab", U'a', 1},
        {"nul", std::string("\0", 1), U'\0', 1},
        {"two-byte", "\xc3\xa9", U'\u00e9', 2},
        {"three-byte", "\xe2\x82\xac", U'\u20ac', 3},
        {"four-byte, last code point", "\xf4\x8f\xbf\xbf", U'\U0010ffff', 4},
        {"stray continuation", "\x80", std::nullopt, 1},
        {"never a lead byte", "\xff", std::nullopt, 1},
        {"overlong lead", "\xc0\xaf", std::nullopt, 1},
        {"overlong three-byte stops at the second byte", "\xe0\x80\xaf", std::nullopt, 1},
        {"surrogate stops at the second byte", "\xed\xa0\x80", std::nullopt, 1},
        {"past U+10FFFF stops at the second byte", "\xf4\x90\x80\x80", std::nullopt, 1},
        {"cut short takes what is there", "\xf0\x9f\x98", std::nullopt, 3},
        {"bad third byte takes the two before it", "\xe6\x97z", std::nullopt, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Utf8Sequence sequence = decode_utf8(c.bytes);
        EXPECT_EQ(sequence.code_point, c.code_point);
        EXPECT_EQ(sequence.length, c.length);
    }
}

TEST(Utf8, AcceptsWellFormedAndRejectsEveryIllFormedKind) {
    struct Case {
        const char* name;
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"ascii", "device.yml", true},
        {"empty", "", true},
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
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.name;
    }
}

TEST(Utf8Lossy, InvalidSequencesBecomeOneReplacementEach) {
    const std::string replacement = "\xef\xbf\xbd";
    const struct {
        const char* name;
        std::string input;
        std::string expected;
    } cases[] = {
        {"valid text unchanged", "na\xc3\xafve", "na\xc3\xafve"},
        {"lone continuation byte", "a\x80z", "a" + replacement + "z"},
        {"truncated three-byte sequence", "a\xe6\x97z", "a" + replacement + "z"},
        {"overlong encoding", "\xc0\xaf", replacement + replacement},
        {"surrogate half", "\xed\xa0\x80", replacement + replacement + replacement},
        {"byte FF", "\xff", replacement},
        {"sequence cut at the end", "ok\xf0\x9f\x98", "ok" + replacement},
        {"replacement character kept", replacement, replacement},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.input), c.expected) << c.name;
    }
}

TEST(Utf8Prefix, NeverCutsACharacterInTwo) {
    const struct {
        const char* name;
        std::string input;
        std::size_t most;
        std::string expected;
    } cases[] = {
        {"shorter than the limit", "na\xc3\xafve", 10, "na\xc3\xafve"},
        {"ASCII cut at the limit", "abcdef", 3, "abc"},
        {"a two-byte character across the limit", "na\xc3\xafve", 3, "na"},
        {"a two-byte character ending at the limit", "na\xc3\xafve", 4, "na\xc3\xaf"},
        {"a four-byte character across the limit", "\xf0\x9f\x98\x80!", 3, ""},
        {"nothing", "abc", 0, ""},
        {"invalid bytes count one by one", "a\xff\x80z", 3, "a\xff\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_prefix(c.input, c.most), c.expected) << c.name;
    }
}

}  // namespace
