/*
 * Turns a JSON text into a tree of Nodes and copies members of that tree into C++ values. parse()
 * lets nlohmann's event parser drive a Builder, which enforces the depth and size limits while the
 * text is read, and then turns the Builder's flags into one error message. Decoders next pass the
 * root to read_struct, which matches members to Fields and calls each Field's reader, usually one
 * of the read_value overloads. Failures travel back as strings in std::expected, and the first one
 * ends the work.
 */
#include "json_reader.hpp"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "platform/text_format.hpp"

namespace zelvo_oidc::json {

Node::Node() = default;

namespace {

using nlohmann::json;

// Builds Nodes from the reader's events; containers wait on a stack until
// they close.
class Builder final : public nlohmann::json_sax<json> {
  public:
    // True once the outermost value is complete. A parse that fails after this point has met
    // something behind that value, which is how parse() recognises trailing characters.
    bool done() const { return done_; }
    bool too_deep() const { return too_deep_; }
    bool too_many() const { return too_many_; }
    // Moves the tree out, so it is good for one call, after a parse that succeeded.
    Node take() { return std::move(root_); }

    bool null() override { return add(Node{}); }
    bool boolean(bool value) override {
        Node node;
        node.kind = Node::Kind::Boolean;
        node.boolean = value;
        return add(std::move(node));
    }
    // The sign decides the kind, not the event: "-0" arrives here as a signed zero and becomes
    // Unsigned 0, so a reader of u64 accepts it. Integer therefore holds negative numbers only.
    bool number_integer(number_integer_t value) override {
        Node node;
        if (value >= 0) {
            node.kind = Node::Kind::Unsigned;
            node.unsigned_ = static_cast<std::uint64_t>(value);
        } else {
            node.kind = Node::Kind::Integer;
            node.integer = value;
        }
        return add(std::move(node));
    }
    bool number_unsigned(number_unsigned_t value) override {
        Node node;
        node.kind = Node::Kind::Unsigned;
        node.unsigned_ = value;
        return add(std::move(node));
    }
    bool number_float(number_float_t value, const string_t&) override {
        Node node;
        node.kind = Node::Kind::Float;
        node.number = value;
        return add(std::move(node));
    }
    bool string(string_t& value) override {
        Node node;
        node.kind = Node::Kind::String;
        node.text = std::move(value);
        return add(std::move(node));
    }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(Node::Kind::Object); }
    // The key waits here until its value is complete, while keys of nested objects pile up above
    // it. For {"a":{"b":1}} the stack grows to a, b; adding 1 takes b, and closing the inner
    // object takes a.
    bool key(string_t& value) override {
        keys_.push_back(std::move(value));
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Node::Kind::Array); }
    bool end_array() override { return close(); }
    // Returning false stops the parse without an exception. The parser's own message is dropped
    // because it can quote the input; only the position is kept.
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception&) override {
        error_position_ = position;
        return false;
    }

    std::size_t error_position() const { return error_position_; }

  private:
    // The limit is tested before the push, so 128 containers may be open at once and the 129th is
    // refused.
    bool open(Node::Kind kind) {
        if (open_.size() >= kMaxDepth) {
            too_deep_ = true;
            return false;
        }
        Node node;
        node.kind = kind;
        open_.push_back(std::move(node));
        return true;
    }
    // The container must leave the stack before add() runs, since add() attaches to whatever is on
    // top, which then is the parent.
    bool close() {
        Node node = std::move(open_.back());
        open_.pop_back();
        return add(std::move(node));
    }
    // Attaches a finished value to the innermost open container, or makes it the root when none is
    // open. Containers are counted here too, when they close: [1,2] counts as three values. Keys
    // are not counted.
    bool add(Node node) {
        if (++values_ > kMaxValues) {
            too_many_ = true;
            return false;
        }
        if (open_.empty()) {
            root_ = std::move(node);
            done_ = true;
        } else if (open_.back().kind == Node::Kind::Array) {
            open_.back().items.push_back(std::move(node));
        } else {
            // The top of keys_ belongs to this value, because keys of deeper objects were taken
            // off when their own values were added.
            open_.back().members.emplace_back(std::move(keys_.back()), std::move(node));
            keys_.pop_back();
        }
        return true;
    }

    std::vector<Node> open_;
    std::vector<std::string> keys_;
    Node root_;
    bool done_ = false;
    bool too_deep_ = false;
    bool too_many_ = false;
    std::size_t values_ = 0;
    std::size_t error_position_ = 0;
};

std::string position_text(std::string_view text, std::size_t position) {
    // Keeps the loop inside the text when the reported position lies beyond its end.
    position = std::min(position, text.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < position; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return "at line " + std::to_string(line) + " column " + std::to_string(position - line_start);
}

// Without a precision, to_chars writes the shortest text that reads back as the same double, which
// fits well within 64 characters.
std::string float_text(double value) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, end);
}

}  // namespace

std::expected<Node, std::string> parse(std::string_view text) {
    Builder builder;
    bool ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json,
                              /*strict=*/true, /*ignore_comments=*/false);
    if (ok)
        return builder.take();
    // The flags are tested from the most specific cause down. A refusal by the Builder itself also
    // makes sax_parse return false, so it has to be told apart before the syntax cases.
    if (builder.too_many())
        return std::unexpected("too many values: more than " + std::to_string(kMaxValues) +
                               " in one document");
    const std::string where = position_text(text, builder.error_position());
    if (builder.too_deep())
        return std::unexpected("recursion limit exceeded " + where);
    if (builder.done())
        return std::unexpected("trailing characters " + where);
    if (builder.error_position() >= text.size()) {
        return std::unexpected("EOF while parsing a value " + where);
    }
    return std::unexpected("syntax error " + where);
}

// Arrays and objects are named by kind alone, whatever with_value says, so their contents stay out
// of messages.
std::string describe(const Node& node, bool with_value) {
    auto shown = [&](const std::string& name, const std::string& value) {
        return with_value ? name + " " + value : name;
    };
    switch (node.kind) {
        case Node::Kind::Null:
            return "null";
        case Node::Kind::Boolean:
            return shown("boolean", node.boolean ? "`true`" : "`false`");
        case Node::Kind::Integer:
            return shown("integer", "`" + std::to_string(node.integer) + "`");
        case Node::Kind::Unsigned:
            return shown("integer", "`" + std::to_string(node.unsigned_) + "`");
        case Node::Kind::Float:
            return shown("floating point", "`" + float_text(node.number) + "`");
        case Node::Kind::String:
            return shown("string", zelvo_platform::debug_quote(node.text));
        case Node::Kind::Array:
            return "sequence";
        case Node::Kind::Object:
            return "map";
    }
    return "value";
}

std::string invalid_type(const Node& node, std::string_view expected, bool show_values) {
    return "invalid type: " + describe(node, show_values) + ", expected " + std::string(expected);
}

Result read_value(const Node& node, std::string& out, bool show_values) {
    if (node.kind != Node::Kind::String) {
        return std::unexpected(invalid_type(node, "a string", show_values));
    }
    out = node.text;
    return {};
}

Result read_value(const Node& node, bool& out, bool show_values) {
    if (node.kind != Node::Kind::Boolean) {
        return std::unexpected(invalid_type(node, "a boolean", show_values));
    }
    out = node.boolean;
    return {};
}

Result read_value(const Node& node, std::uint64_t& out, bool show_values) {
    if (node.kind == Node::Kind::Unsigned) {
        out = node.unsigned_;
        return {};
    }
    // A negative number has the right type but the wrong range, hence the different wording: -1
    // gives "invalid value: integer `-1`, expected u64". A Float such as 3.0 falls through to the
    // type error.
    if (node.kind == Node::Kind::Integer) {
        return std::unexpected("invalid value: " + describe(node, show_values) + ", expected u64");
    }
    return std::unexpected(invalid_type(node, "u64", show_values));
}

// Stops at the first item that is not a string; `out` then holds the items before it, so use it
// only on success.
Result read_value(const Node& node, std::vector<std::string>& out, bool show_values) {
    if (node.kind != Node::Kind::Array) {
        return std::unexpected(invalid_type(node, "a sequence", show_values));
    }
    out.clear();
    for (const Node& item : node.items) {
        std::string value;
        if (auto ok = read_value(item, value, show_values); !ok)
            return ok;
        out.push_back(std::move(value));
    }
    return {};
}

Result read_struct(const Node& object, std::string_view struct_name, std::span<const Field> fields,
                   bool show_values) {
    if (object.kind != Node::Kind::Object) {
        return std::unexpected(
            invalid_type(object, "struct " + std::string(struct_name), show_values));
    }
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : object.members) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            // The test for an empty alias matters: without it a member whose key is "" would match
            // every field that has no alias.
            if (key != fields[i].key && (fields[i].alias.empty() || key != fields[i].alias)) {
                continue;
            }
            // Checked before reading, so a repeated member cannot overwrite the first value.
            // `seen` is kept per field, so the key and its alias together count as a repeat.
            if (seen[i]) {
                return std::unexpected("duplicate field `" + std::string(fields[i].key) + "`");
            }
            seen[i] = true;
            if (auto ok = fields[i].read(value, show_values); !ok)
                return ok;
            // A member goes to the first field that matches it; later fields are not tried.
            break;
        }
    }
    // Runs after all members are read, so a value of the wrong type is reported ahead of a missing
    // field. An optional field given as null counts as seen.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].required && !seen[i]) {
            return std::unexpected("missing field `" + std::string(fields[i].key) + "`");
        }
    }
    return {};
}

}  // namespace zelvo_oidc::json
