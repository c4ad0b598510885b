#include "zelvo_oidc/device_config.hpp"

#include <yaml.h>

#include <array>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "platform/file.hpp"
#include "platform/text.hpp"

namespace zelvo_oidc {

namespace {

using UuidMember = zelvo_platform::Uuid DeviceConfig::*;
using StringMember = std::string DeviceConfig::*;
using BooleanMember = bool DeviceConfig::*;

struct Field {
    std::string_view name;
    std::variant<UuidMember, StringMember, BooleanMember> member;
};

// The keys in declaration order, which is also the order in which missing
// ones are reported.
const std::array<Field, 11> fields{{
    {"client_id", &DeviceConfig::client_id},
    {"domain", &DeviceConfig::domain},
    {"host", &DeviceConfig::host},
    {"id", &DeviceConfig::id},
    {"initiated_on", &DeviceConfig::initiated_on},
    {"is_managed", &DeviceConfig::is_managed},
    {"key_security", &DeviceConfig::key_security},
    {"key_type", &DeviceConfig::key_type},
    {"location", &DeviceConfig::location},
    {"role", &DeviceConfig::role},
    {"title", &DeviceConfig::title},
}};

// The deepest a node may sit (the top-level mapping is at depth 1; the
// identity file's values are at 2). Deeper nesting ends reading there,
// before the YAML parser's own cost grows with the depth.
constexpr std::size_t kMaxDepth = 16;

// The most that aliases may copy, all together, in bytes. An alias repeats
// its anchor's text where it stands; this keeps a file of repeated aliases
// to one large anchor from growing in memory far past its own size.
constexpr std::size_t kMaxAliasCopy = 64 * 1024;

YamlError error_at(std::string message, const yaml_mark_t& mark) {
    return YamlError{std::move(message), static_cast<int>(mark.line) + 1,
                     static_cast<int>(mark.column) + 1};
}

// What the reader keeps of a node: a scalar's text and whether it was
// written plain and untagged (the only form in which it can be a boolean or
// null), a collection's kind only. Where it starts, for messages.
struct Node {
    enum class Kind { Scalar, Sequence, Map };
    Kind kind = Kind::Scalar;
    std::string text;
    bool plain = false;
    yaml_mark_t mark{};

    // The plain words that stand for null, and an empty value.
    bool is_null() const {
        return kind == Kind::Scalar && plain &&
               (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL");
    }
};

// The number of characters of a text that is valid UTF-8.
std::size_t characters(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) {
        // Every byte but a continuation byte starts a character.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++count;
        }
    }
    return count;
}

// How a node is named in "invalid type" messages: its kind, and a
// scalar's length, never its text. A file named in the wrong place (the
// device's private key given as the identity file) must not reach a
// report or a log through the error about it.
std::string describe(const Node& node) {
    switch (node.kind) {
        case Node::Kind::Scalar: {
            if (node.is_null()) {
                return "null";
            }
            const std::size_t length = characters(node.text);
            return "string of " + std::to_string(length) +
                   (length == 1 ? " character" : " characters");
        }
        case Node::Kind::Sequence:
            return "sequence";
        case Node::Kind::Map:
            return "map";
    }
    return "value";
}

// The reader's own words for the mistakes an edited identity file shows
// most; others keep the parser's wording, with its context.
std::string parser_message(const yaml_parser_t& parser) {
    const std::string problem = parser.problem != nullptr ? parser.problem : "invalid YAML";
    const std::string context = parser.context != nullptr ? parser.context : "";
    if (problem == "did not find expected ',' or ']'") {
        return "end of sequence flow not found";
    }
    if (problem == "did not find expected ',' or '}'") {
        return "end of map flow not found";
    }
    if (problem == "did not find expected <document start>") {
        return "more than one YAML document; expected one struct DeviceConfig";
    }
    if (problem == "found undefined alias") {
        return "the alias names no anchor defined before it";
    }
    return context.empty() ? problem : context + ": " + problem;
}

// Reads the events of one text, one at a time.
class EventReader {
  public:
    explicit EventReader(std::string_view text) {
        yaml_parser_initialize(&parser_);
        yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size());
    }
    ~EventReader() {
        release();
        yaml_parser_delete(&parser_);
    }
    EventReader(const EventReader&) = delete;
    EventReader& operator=(const EventReader&) = delete;

    // Moves to the next event; the previous one is released.
    std::expected<const yaml_event_t*, YamlError> next() {
        release();
        if (yaml_parser_parse(&parser_, &event_) == 0) {
            if (parser_.error == YAML_MEMORY_ERROR) {
                return std::unexpected(YamlError{"out of memory"});
            }
            if (parser_.error == YAML_READER_ERROR) {
                return std::unexpected(YamlError{parser_message(parser_)});
            }
            return std::unexpected(error_at(parser_message(parser_), parser_.problem_mark));
        }
        held_ = true;
        return &event_;
    }

  private:
    void release() {
        if (held_) {
            yaml_event_delete(&event_);
            held_ = false;
        }
    }

    yaml_parser_t parser_{};
    yaml_event_t event_{};
    bool held_ = false;
};

// The anchor an event names for its node, or null.
const char* anchor_of(const yaml_event_t& event) {
    const yaml_char_t* anchor = nullptr;
    if (event.type == YAML_SCALAR_EVENT) {
        anchor = event.data.scalar.anchor;
    } else if (event.type == YAML_SEQUENCE_START_EVENT) {
        anchor = event.data.sequence_start.anchor;
    } else if (event.type == YAML_MAPPING_START_EVENT) {
        anchor = event.data.mapping_start.anchor;
    } else if (event.type == YAML_ALIAS_EVENT) {
        anchor = event.data.alias.anchor;
    }
    return reinterpret_cast<const char*>(anchor);
}

// The node a scalar or a collection's start begins.
Node node_of(const yaml_event_t& event) {
    Node node;
    node.mark = event.start_mark;
    if (event.type == YAML_SCALAR_EVENT) {
        const auto& scalar = event.data.scalar;
        node.text.assign(reinterpret_cast<const char*>(scalar.value), scalar.length);
        node.plain = scalar.plain_implicit != 0;
    } else {
        node.kind =
            event.type == YAML_SEQUENCE_START_EVENT ? Node::Kind::Sequence : Node::Kind::Map;
    }
    return node;
}

// Reads the node that starts with an event (a collection's contents are
// passed over) and notes the anchors met on the way. An alias stands for
// the node it names. Nesting is followed to kMaxDepth and aliases copy at
// most kMaxAliasCopy bytes together; past either, reading ends with an
// error at the event that went too far.
class NodeReader {
  public:
    explicit NodeReader(EventReader& events) : events_(events) {}

    // The node at `depth` (1 for the document's own).
    std::expected<Node, YamlError> read(const yaml_event_t& event, std::size_t depth) {
        if (event.type == YAML_ALIAS_EVENT) {
            auto found = aliased(event);
            if (!found) {
                return std::unexpected(found.error());
            }
            if ((*found)->text.size() > kMaxAliasCopy - alias_copied_) {
                return std::unexpected(
                    error_at("aliases repeat more than " + std::to_string(kMaxAliasCopy) + " bytes",
                             event.start_mark));
            }
            alias_copied_ += (*found)->text.size();
            Node copy = **found;
            copy.mark = event.start_mark;
            return copy;
        }
        // Taken before the collection's contents are read: they release
        // the event.
        Node node = node_of(event);
        if (auto passed = pass_over(event, depth); !passed) {
            return std::unexpected(passed.error());
        }
        return node;
    }

    // Passes over the node at `depth` that starts with `event` without
    // keeping anything of it but its anchors.
    std::expected<void, YamlError> skip(const yaml_event_t& event, std::size_t depth) {
        if (event.type == YAML_ALIAS_EVENT) {
            auto found = aliased(event);
            if (!found) {
                return std::unexpected(found.error());
            }
            return {};
        }
        return pass_over(event, depth);
    }

  private:
    // The node an alias names.
    std::expected<const Node*, YamlError> aliased(const yaml_event_t& event) const {
        const auto found = anchors_.find(anchor_of(event));
        if (found == anchors_.end()) {
            return std::unexpected(
                error_at("the alias names no anchor defined before it", event.start_mark));
        }
        return &found->second;
    }

    // Notes the anchor of a scalar or a collection's start and, for a
    // collection, passes over its contents.
    std::expected<void, YamlError> pass_over(const yaml_event_t& event, std::size_t depth) {
        switch (event.type) {
            case YAML_SCALAR_EVENT:
                note_anchor(event);
                return {};
            case YAML_SEQUENCE_START_EVENT:
            case YAML_MAPPING_START_EVENT:
                break;
            default:
                return std::unexpected(error_at("expected a node", event.start_mark));
        }
        if (depth > kMaxDepth) {
            return std::unexpected(too_deep(event));
        }
        // A collection is known by its kind from its start, so an alias to
        // it from inside itself stands for that kind too.
        note_anchor(event);
        return skip_collection(depth);
    }

    static YamlError too_deep(const yaml_event_t& event) {
        return error_at("collections nested more than " + std::to_string(kMaxDepth) + " deep",
                        event.start_mark);
    }

    void note_anchor(const yaml_event_t& event) {
        if (const char* anchor = anchor_of(event)) {
            anchors_[anchor] = node_of(event);
        }
    }

    // Passes over the events up to the end of the collection just started
    // at `depth`.
    std::expected<void, YamlError> skip_collection(std::size_t depth) {
        const std::size_t outer = depth - 1;
        while (depth > outer) {
            auto next = events_.next();
            if (!next) {
                return std::unexpected(next.error());
            }
            const yaml_event_t& event = **next;
            switch (event.type) {
                case YAML_SCALAR_EVENT:
                    note_anchor(event);
                    break;
                case YAML_SEQUENCE_START_EVENT:
                case YAML_MAPPING_START_EVENT:
                    if (++depth > kMaxDepth) {
                        return std::unexpected(too_deep(event));
                    }
                    note_anchor(event);
                    break;
                case YAML_SEQUENCE_END_EVENT:
                case YAML_MAPPING_END_EVENT:
                    --depth;
                    break;
                default:
                    break;
            }
        }
        return {};
    }

    EventReader& events_;
    std::map<std::string, Node, std::less<>> anchors_;
    std::size_t alias_copied_ = 0;
};

// The field a key names, or nothing for a key that names none.
const Field* field_named(std::string_view name) {
    for (const Field& field : fields) {
        if (field.name == name) {
            return &field;
        }
    }
    return nullptr;
}

std::expected<std::string, YamlError> scalar_text(std::string_view key, const Node& node,
                                                  std::string_view expected) {
    if (node.kind == Node::Kind::Scalar) {
        return node.text;
    }
    return std::unexpected(error_at(std::string(key) + ": invalid type: " + describe(node) +
                                        ", expected " + std::string(expected),
                                    node.mark));
}

std::expected<bool, YamlError> read_boolean(std::string_view key, const Node& node) {
    // Only plain scalars; a quoted or tagged "true" is text.
    if (node.kind == Node::Kind::Scalar && node.plain) {
        if (node.text == "true" || node.text == "True" || node.text == "TRUE") {
            return true;
        }
        if (node.text == "false" || node.text == "False" || node.text == "FALSE") {
            return false;
        }
    }
    return std::unexpected(
        error_at(std::string(key) + ": invalid type: " + describe(node) + ", expected a boolean",
                 node.mark));
}

std::expected<zelvo_platform::Uuid, YamlError> read_uuid(std::string_view key, const Node& node) {
    auto text = scalar_text(key, node, "a UUID");
    if (!text) {
        return std::unexpected(text.error());
    }
    auto uuid = zelvo_platform::Uuid::parse(*text);
    if (!uuid) {
        return std::unexpected(error_at(std::string(key) + ": invalid value: " + describe(node) +
                                            ", expected a UUID (" + uuid.error().display() + ")",
                                        node.mark));
    }
    return *uuid;
}

// Reads the value of `field` into `config`.
std::optional<YamlError> assign(DeviceConfig& config, const Field& field, const Node& value) {
    if (const auto* member = std::get_if<UuidMember>(&field.member)) {
        auto uuid = read_uuid(field.name, value);
        if (!uuid) {
            return uuid.error();
        }
        config.*(*member) = *uuid;
    } else if (const auto* member = std::get_if<BooleanMember>(&field.member)) {
        auto flag = read_boolean(field.name, value);
        if (!flag) {
            return flag.error();
        }
        config.*(*member) = *flag;
    } else {
        auto text = scalar_text(field.name, value, "a string");
        if (!text) {
            return text.error();
        }
        config.*std::get<StringMember>(field.member) = std::move(*text);
    }
    return std::nullopt;
}

struct Entry {
    Node key;
    Node value;
};

// The top-level mapping's entries whose keys name a field or are no scalar,
// in the order written, or what the document's node is when it is no
// mapping.
struct Document {
    Node root;
    std::vector<Entry> entries;
};

// Reads the text's only document. Syntax errors come first, then a second
// document, then what the first one holds.
std::expected<Document, YamlError> read_document(std::string_view text) {
    EventReader events(text);
    auto event = events.next();  // the stream's start
    if (!event) {
        return std::unexpected(event.error());
    }
    event = events.next();
    if (!event) {
        return std::unexpected(event.error());
    }
    if ((*event)->type == YAML_STREAM_END_EVENT) {
        return std::unexpected(
            YamlError{"invalid type: empty document, expected struct DeviceConfig"});
    }
    event = events.next();  // the document's node
    if (!event) {
        return std::unexpected(event.error());
    }
    NodeReader nodes(events);
    Document document;
    if ((*event)->type == YAML_MAPPING_START_EVENT) {
        document.root.kind = Node::Kind::Map;
        document.root.mark = (*event)->start_mark;
        while (true) {
            event = events.next();
            if (!event) {
                return std::unexpected(event.error());
            }
            if ((*event)->type == YAML_MAPPING_END_EVENT) {
                break;
            }
            auto key = nodes.read(**event, 2);
            if (!key) {
                return std::unexpected(key.error());
            }
            event = events.next();
            if (!event) {
                return std::unexpected(event.error());
            }
            // The value of a key that names no field is passed over unread:
            // whatever it holds costs nothing to keep.
            if (key->kind == Node::Kind::Scalar &&
                (key->is_null() || field_named(key->text) == nullptr)) {
                if (auto skipped = nodes.skip(**event, 2); !skipped) {
                    return std::unexpected(skipped.error());
                }
                continue;
            }
            auto value = nodes.read(**event, 2);
            if (!value) {
                return std::unexpected(value.error());
            }
            document.entries.push_back({std::move(*key), std::move(*value)});
        }
    } else {
        auto root = nodes.read(**event, 1);
        if (!root) {
            return std::unexpected(root.error());
        }
        document.root = std::move(*root);
    }
    event = events.next();  // the document's end
    if (!event) {
        return std::unexpected(event.error());
    }
    event = events.next();
    if (!event) {
        return std::unexpected(event.error());
    }
    if ((*event)->type == YAML_DOCUMENT_START_EVENT) {
        event = events.next();
        if (!event) {
            return std::unexpected(event.error());
        }
        return std::unexpected(error_at(
            "more than one YAML document; expected one struct DeviceConfig", (*event)->start_mark));
    }
    return document;
}

std::expected<DeviceConfig, YamlError> read_mapping(const Document& document) {
    if (document.root.kind != Node::Kind::Map) {
        return std::unexpected(
            error_at("invalid type: " + describe(document.root) + ", expected struct DeviceConfig",
                     document.root.mark));
    }
    DeviceConfig config;
    std::array<bool, fields.size()> seen{};
    for (const auto& [key, value] : document.entries) {
        if (key.kind != Node::Kind::Scalar) {
            return std::unexpected(error_at(
                "invalid type: " + describe(key) + ", expected a field identifier", key.mark));
        }
        // Every scalar key kept names a field (read_document passes over
        // the others).
        const Field* field = field_named(key.text);
        if (field == nullptr) {
            continue;
        }
        const auto index = static_cast<std::size_t>(field - fields.data());
        if (seen[index]) {
            return std::unexpected(error_at("duplicate field `" + key.text + "`", key.mark));
        }
        seen[index] = true;
        if (auto error = assign(config, fields[index], value)) {
            return std::unexpected(std::move(*error));
        }
    }
    for (std::size_t index = 0; index < fields.size(); ++index) {
        if (!seen[index]) {
            return std::unexpected(error_at(
                "missing field `" + std::string(fields[index].name) + "`", document.root.mark));
        }
    }
    return config;
}

}  // namespace

std::string DeviceConfig::get_issuer_url() const {
    return host + "/oidc";
}

std::expected<DeviceConfig, YamlError> parse_device_config(std::string_view text) {
    auto document = read_document(text);
    if (!document) {
        return std::unexpected(std::move(document.error()));
    }
    return read_mapping(*document);
}

std::expected<DeviceConfig, DeviceError> load_device_config(
    const std::filesystem::path& file_path) {
    auto content = zelvo_platform::read_file(file_path, kMaxIdentityFileSize);
    if (!content) {
        return std::unexpected(DeviceError::ConfigReadError{std::move(content.error())});
    }
    if (!zelvo_platform::is_valid_utf8(*content)) {
        return std::unexpected(DeviceError::ConfigReadError{zelvo_platform::IoError::custom(
            zelvo_platform::IoKind::InvalidData, "stream did not contain valid UTF-8")});
    }
    auto config = parse_device_config(*content);
    if (!config) {
        return std::unexpected(DeviceError::ConfigParseError{std::move(config.error())});
    }
    return std::move(*config);
}

}  // namespace zelvo_oidc
