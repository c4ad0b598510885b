// A strict JSON reader for the provider's answers (directory, token,
// discovery): one value with optional white space around it, nothing after
// it, and objects that keep every member in received order, repeated keys
// included, so that a decoder can refuse a field given twice.
//
// Error messages give a position but never quote the input: a body may hold
// a credential (an access token), and a truncated string must not leak into
// a log line.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvo_oidc::json {

struct Node {
    enum class Kind { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };

    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t integer = 0;     // Integer: negative whole numbers
    std::uint64_t unsigned_ = 0;  // Unsigned: non-negative whole numbers that fit 64 bits
    double number = 0;            // Float: numbers with a fraction or exponent, or too large
    std::string text;             // String
    std::vector<Node> items;      // Array
    std::vector<std::pair<std::string, Node>> members;  // Object, in received order

    bool is_null() const { return kind == Kind::Null; }
};

// Nesting deeper than this is refused (a hostile answer must not exhaust
// the stack).
inline constexpr std::size_t kMaxDepth = 128;

// Parses `text` as one JSON value. Errors:
//   "EOF while parsing a value at line L column C"
//   "syntax error at line L column C"
//   "trailing characters at line L column C"
//   "recursion limit exceeded at line L column C"
[[nodiscard]] std::expected<Node, std::string> parse(std::string_view text);

// What a node is, for messages: "null", "boolean `true`", "integer `-1`",
// "integer `3`", "floating point `1.5`", "string \"abc\"", "sequence", "map".
// With `with_value` false the value is left out ("string", "integer").
std::string describe(const Node& node, bool with_value = true);

}  // namespace zelvo_oidc::json
