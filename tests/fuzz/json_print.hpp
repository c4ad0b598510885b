// Writes a reader Node back as compact JSON, for the "accepts its printed
// form" properties of the JSON targets. Written independently of the
// product's writers; numbers in their shortest round-trip form.
#pragma once

#include <charconv>
#include <cmath>
#include <string>

#include "json_reader.hpp"
#include "platform/text_format.hpp"

namespace zelvo_fuzz {

// False when the node holds a number JSON cannot spell (an overflowing
// exponent reads as infinity).
inline bool printable(const zelvo_oidc::json::Node& node) {
    using Kind = zelvo_oidc::json::Node::Kind;
    // A non-finite value must be caught before print_json sees it: std::to_chars would spell it
    // "inf" or "nan", which is not JSON.
    if (node.kind == Kind::Float)
        return std::isfinite(node.number);
    for (const auto& item : node.items) {
        if (!printable(item))
            return false;
    }
    // One unprintable number at any depth rules out the whole document, since the recursion passes
    // the first false straight up.
    for (const auto& [key, value] : node.members) {
        if (!printable(value))
            return false;
    }
    return true;
}

// Appends to `out` without clearing it, so that the recursive calls build one string; start with
// an empty string and a node that printable() accepts. An object whose member `a` holds the
// integer 1 and the float 2 in an array comes out as {"a":[1,2.0]}.
inline void print_json(const zelvo_oidc::json::Node& node, std::string& out) {
    using Kind = zelvo_oidc::json::Node::Kind;
    using zelvo_platform::json_quote;
    char buffer[64];
    switch (node.kind) {
        case Kind::Null:
            out += "null";
            return;
        case Kind::Boolean:
            out += node.boolean ? "true" : "false";
            return;
        case Kind::Integer:
            out += std::to_string(node.integer);
            return;
        case Kind::Unsigned:
            out += std::to_string(node.unsigned_);
            return;
        case Kind::Float: {
            // Without a format argument to_chars picks the shortest text that reads back as the
            // same double. It writes no terminating NUL, so the string has to be built from the
            // returned end pointer.
            auto end = std::to_chars(buffer, buffer + sizeof buffer, node.number).ptr;
            std::string number(buffer, end);
            // A whole value keeps a fraction so it reads back as a Float.
            if (number.find_first_of(".eE") == std::string::npos)
                number += ".0";
            out += number;
            return;
        }
        case Kind::String:
            out += json_quote(node.text);
            return;
        case Kind::Array:
            out += '[';
            for (std::size_t i = 0; i < node.items.size(); ++i) {
                if (i > 0)
                    out += ',';
                print_json(node.items[i], out);
            }
            out += ']';
            return;
        case Kind::Object:
            out += '{';
            // Members go out in stored order with repeated keys kept, because same_json compares
            // them by position.
            for (std::size_t i = 0; i < node.members.size(); ++i) {
                if (i > 0)
                    out += ',';
                out += json_quote(node.members[i].first);
                out += ':';
                print_json(node.members[i].second, out);
            }
            out += '}';
            return;
    }
}

// Stricter than JSON equality: the integer 1 and the float 1.0 differ in kind, and {"a":1,"b":2}
// does not match {"b":2,"a":1}.
inline bool same_json(const zelvo_oidc::json::Node& a, const zelvo_oidc::json::Node& b) {
    using Kind = zelvo_oidc::json::Node::Kind;
    if (a.kind != b.kind)
        return false;
    switch (a.kind) {
        case Kind::Null:
            return true;
        case Kind::Boolean:
            return a.boolean == b.boolean;
        case Kind::Integer:
            return a.integer == b.integer;
        case Kind::Unsigned:
            return a.unsigned_ == b.unsigned_;
        case Kind::Float:
            // 0.0 == -0.0 holds for doubles, so the sign bit is compared as well to notice a lost
            // minus sign.
            return a.number == b.number && std::signbit(a.number) == std::signbit(b.number);
        case Kind::String:
            return a.text == b.text;
        case Kind::Array:
            // Equal sizes must be established first, as the loop indexes both arrays by the length
            // of `a`.
            if (a.items.size() != b.items.size())
                return false;
            for (std::size_t i = 0; i < a.items.size(); ++i) {
                if (!same_json(a.items[i], b.items[i]))
                    return false;
            }
            return true;
        case Kind::Object:
            if (a.members.size() != b.members.size())
                return false;
            for (std::size_t i = 0; i < a.members.size(); ++i) {
                if (a.members[i].first != b.members[i].first ||
                    !same_json(a.members[i].second, b.members[i].second))
                    return false;
            }
            return true;
    }
    // Each case above returns, so only a kind outside the listed ones gets here.
    return false;
}

}  // namespace zelvo_fuzz
