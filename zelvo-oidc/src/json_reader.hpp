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

// A document of more values than this is refused: a value costs about 112
// bytes here, whatever few bytes it took in the body. The largest answer the
// agent takes, a directory of 1000 applications with all ten fields of an
// entry (11 values each), is about 11000 values; the cap leaves room for
// members the agent does not read, and bounds a document at about 11 MB.
inline constexpr std::size_t kMaxValues = 100'000;

// Parses `text` as one JSON value. Errors:
//   "EOF while parsing a value at line L column C"
//   "syntax error at line L column C"
//   "trailing characters at line L column C"
//   "recursion limit exceeded at line L column C"
//   "too many values: more than 100000 in one document"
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

// The reader for each type of value, chosen by the type of `out`.
Result read_value(const Node& node, std::string& out, bool show_values = true);
Result read_value(const Node& node, bool& out, bool show_values = true);
// A whole number from 0 to 2^64-1; a negative one is an "invalid value".
Result read_value(const Node& node, std::uint64_t& out, bool show_values = true);
// An array of strings.
Result read_value(const Node& node, std::vector<std::string>& out, bool show_values = true);
// null leaves `out` empty; any other value is read as a `T`.
template <class T>
Result read_value(const Node& node, std::optional<T>& out, bool show_values = true) {
    if (node.is_null()) {
        out.reset();
        return {};
    }
    T value{};
    if (auto ok = read_value(node, value, show_values); !ok)
        return ok;
    out = std::move(value);
    return {};
}

// One field of a struct: its key, an optional second key, whether it must be
// present, and how its value is read (with the struct's `show_values`).
struct Field {
    std::string_view key;
    std::string_view alias;  // empty: none
    bool required = false;
    std::function<Result(const Node&, bool show_values)> read;
};

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

// The field `key` (or `alias`) read into `member` by read_value. A
// std::optional member may be absent; any other member must be present.
template <class T>
Field field(std::string_view key, T& member, std::string_view alias = {}) {
    return {key, alias, !is_optional<T>, [&member](const Node& node, bool show_values) {
                return read_value(node, member, show_values);
            }};
}

// The same with a reader of its own, for a type read_value does not know:
// `field("type", entry.type, read_type)`.
template <class T>
Field field(std::string_view key, T& member, Result (*read)(const Node&, T&)) {
    return {key, {}, !is_optional<T>, [&member, read](const Node& node, bool) {
                return read(node, member);
            }};
}

// Reads `object` as "struct <struct_name>": members in received order,
// unknown keys skipped, a field met twice (under either key) is
// "duplicate field `key`", and after the walk a missing required field is
// "missing field `key`" (always under the first key).
Result read_struct(const Node& object, std::string_view struct_name, std::span<const Field> fields,
                   bool show_values = true);

}  // namespace zelvo_oidc::json
