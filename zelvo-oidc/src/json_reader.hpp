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
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvo_oidc::json {

struct Node {
    enum class Kind { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };

    // Declared here, defined with the reader: a node holds nodes, and some
    // compilers cannot check a constructor written in place before the
    // type is complete.
    Node();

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

// ---- decoding helpers -----------------------------------------------------
// Each reads one value into `out` or gives the reason it cannot:
// "invalid type: integer `4`, expected a string". With `show_values` false
// the offending value is left out of the message ("invalid type: integer,
// expected a string"), for answers that may carry credentials.

using Result = std::expected<void, std::string>;

std::string invalid_type(const Node& node, std::string_view expected, bool show_values = true);
Result read_string(const Node& node, std::string& out, bool show_values = true);
// null leaves `out` empty.
Result read_optional_string(const Node& node, std::optional<std::string>& out,
                            bool show_values = true);
Result read_optional_bool(const Node& node, std::optional<bool>& out, bool show_values = true);
// A whole number from 0 to 2^64-1; a negative one is an "invalid value".
Result read_u64(const Node& node, std::uint64_t& out, bool show_values = true);
// null leaves `out` empty.
Result read_optional_u64(const Node& node, std::optional<std::uint64_t>& out,
                         bool show_values = true);
// An array of strings.
Result read_strings(const Node& node, std::vector<std::string>& out, bool show_values = true);

// One field of a struct: its key, an optional second key, whether it must be
// present, and how its value is read.
struct Field {
    std::string_view key;
    std::string_view alias;  // empty: none
    bool required = false;
    std::function<Result(const Node&)> read;
};

// Reads `object` as "struct <struct_name>": members in received order,
// unknown keys skipped, a field met twice (under either key) is
// "duplicate field `key`", and after the walk a missing required field is
// "missing field `key`" (always under the first key).
Result read_struct(const Node& object, std::string_view struct_name, std::span<const Field> fields,
                   bool show_values = true);

}  // namespace zelvo_oidc::json
