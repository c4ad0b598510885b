#include "platform/text_format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace zelvo_platform;

struct FloatCase {
    const char* name;
    float value;
    const char* json;
    const char* debug;
};

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

const FloatCase kFloatCases[] = {
    {"small fraction", 0.00001f, "0.00001", "1e-5"},
    {"ten to the thirteenth", 1e13f, "1e13", "10000000000000.0"},
    {"whole hundred", 100.0f, "100.0", "100.0"},
    {"exact half step", 37.5f, "37.5", "37.5"},
    {"float third of a hundred", 33.333336f, "33.333336", "33.333336"},
    {"load average", 0.52f, "0.52", "0.52"},
    {"zero", 0.0f, "0.0", "0.0"},
    {"negative zero", -0.0f, "-0.0", "-0.0"},
    {"not a number", kNaN, "null", "NaN"},
    {"positive infinity", kInf, "null", "inf"},
    {"negative infinity", -kInf, "null", "-inf"},
    {"negative value", -2.5f, "-2.5", "-2.5"},
    {"tiny with two digits", 1.5e-7f, "1.5e-7", "1.5e-7"},
    {"record text lower threshold", 0.0001f, "0.0001", "0.0001"},
    {"just below lower threshold", 0.000099999f, "0.000099999", "9.9999e-5"},
    {"json plain upper limit", 1.2345678e12f, "1234567800000.0", "1234567800000.0"},
    {"json exponent past thirteen digits", 1.5e13f, "1.5e13", "15000000000000.0"},
    {"record text upper threshold", 1e16f, "1e16", "1e16"},
    {"just below upper threshold", 9.999999e15f, "9.999999e15", "9999999000000000.0"},
    {"five leading fraction zeros", 1e-6f, "0.000001", "1e-6"},
    {"six leading fraction zeros", 1e-7f, "1e-7", "1e-7"},
    {"largest float", std::numeric_limits<float>::max(), "3.4028235e38", "3.4028235e38"},
};

TEST(TextFormatFloat, JsonAndRecordTextForms) {
    for (const auto& c : kFloatCases) {
        EXPECT_EQ(json_float(c.value), c.json) << c.name;
        EXPECT_EQ(debug_float(c.value), c.debug) << c.name;
    }
}

struct QuoteCase {
    const char* name;
    std::string input;
    std::string json;
    std::string debug;
};

TEST(TextFormatQuote, EscapesInBothForms) {
    const QuoteCase cases[] = {
        {"plain", "adduser", "\"adduser\"", "\"adduser\""},
        {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\"", "\"a\\\"b\\\\c\""},
        {"tab line feed return", "a\tb\nc\rd", "\"a\\tb\\nc\\rd\"", "\"a\\tb\\nc\\rd\""},
        {"nul", std::string("a\0b", 3), "\"a\\u0000b\"", "\"a\\0b\""},
        {"escape character", "\x1b[0m", "\"\\u001b[0m\"", "\"\\u{1b}[0m\""},
        {"backspace and form feed", "\b\f", "\"\\b\\f\"", "\"\\u{8}\\u{c}\""},
        {"delete", "\x7f", "\"\x7f\"", "\"\\u{7f}\""},
        {"solidus and single quote", "/var/lib/'x'", "\"/var/lib/'x'\"", "\"/var/lib/'x'\""},
        {"combining acute accent", "e\xcc\x81", "\"e\xcc\x81\"", "\"e\\u{301}\""},
        {"printable non-ASCII", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac",
         "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\"", "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\""},
        {"zero width joiner is not printable", "a\xe2\x80\x8d", "\"a\xe2\x80\x8d\"",
         "\"a\\u{200d}\""},
        {"empty", "", "\"\"", "\"\""},
        {"invalid UTF-8 shown as U+FFFD in record text only", "a\xff\xe6\x97z",
         "\"a\xff\xe6\x97z\"", "\"a\xef\xbf\xbd\xef\xbf\xbdz\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_quote(c.input), c.json) << c.name;
        EXPECT_EQ(debug_quote(c.input), c.debug) << c.name;
    }
}

}  // namespace
