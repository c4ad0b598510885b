#include "zelvo_oidc/device_config.hpp"

#include <array>
#include <optional>
#include <sstream>
#include <variant>
#include <vector>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "platform/file.hpp"
#include "platform/text.hpp"
#include "platform/text_format.hpp"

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

YamlError error_at(std::string message, const YAML::Mark& mark) {
    if (mark.is_null()) {
        return YamlError{std::move(message)};
    }
    return YamlError{std::move(message), mark.line + 1, mark.column + 1};
}

// The reader turns the plain scalars "~", "null", "Null", "NULL" and an empty
// value into null nodes and drops their text. A string field still wants
// that text, so it is taken back from the source at the node's position.
// An empty value's position is that of the token after it, which is never
// one of the words standing alone.
std::string null_scalar_text(std::string_view source, const YAML::Mark& mark) {
    if (mark.is_null() || mark.pos < 0 || static_cast<std::size_t>(mark.pos) >= source.size()) {
        return {};
    }
    const std::string_view rest = source.substr(static_cast<std::size_t>(mark.pos));
    for (const std::string_view word : {"~", "null", "Null", "NULL"}) {
        if (!rest.starts_with(word)) {
            continue;
        }
        std::size_t after = word.size();
        if (after < rest.size() &&
            std::string_view(" \t\r\n,]}#").find(rest[after]) == std::string_view::npos) {
            continue;
        }
        while (after < rest.size() && (rest[after] == ' ' || rest[after] == '\t')) {
            ++after;
        }
        if (after < rest.size() && rest[after] == ':') {
            continue;  // the next key, not this value
        }
        return std::string(word);
    }
    return {};
}

// How a node is named in "invalid type" messages.
std::string describe(const YAML::Node& node) {
    switch (node.Type()) {
        case YAML::NodeType::Null:
        case YAML::NodeType::Undefined:
            return "null";
        case YAML::NodeType::Scalar:
            return "string " + zelvo_platform::debug_quote(node.Scalar());
        case YAML::NodeType::Sequence:
            return "sequence";
        case YAML::NodeType::Map:
            return "map";
    }
    return "value";
}

std::expected<std::string, YamlError> scalar_text(std::string_view source, std::string_view key,
                                                  const YAML::Node& node,
                                                  std::string_view expected) {
    if (node.IsScalar()) {
        return node.Scalar();
    }
    if (node.IsNull()) {
        return null_scalar_text(source, node.Mark());
    }
    return std::unexpected(error_at(std::string(key) + ": invalid type: " + describe(node) +
                                        ", expected " + std::string(expected),
                                    node.Mark()));
}

std::expected<bool, YamlError> read_boolean(std::string_view key, const YAML::Node& node) {
    // Only plain scalars (tag "?"); a quoted "true" carries the tag "!".
    if (node.IsScalar() && node.Tag() == "?") {
        const std::string& text = node.Scalar();
        if (text == "true" || text == "True" || text == "TRUE") {
            return true;
        }
        if (text == "false" || text == "False" || text == "FALSE") {
            return false;
        }
    }
    return std::unexpected(
        error_at(std::string(key) + ": invalid type: " + describe(node) + ", expected a boolean",
                 node.Mark()));
}

std::expected<zelvo_platform::Uuid, YamlError> read_uuid(std::string_view source,
                                                         std::string_view key,
                                                         const YAML::Node& node) {
    auto text = scalar_text(source, key, node, "a UUID");
    if (!text) {
        return std::unexpected(text.error());
    }
    auto uuid = zelvo_platform::Uuid::parse(*text);
    if (!uuid) {
        return std::unexpected(error_at(std::string(key) + ": invalid value: string " +
                                            zelvo_platform::debug_quote(*text) +
                                            ", expected a UUID (" + uuid.error().display() + ")",
                                        node.Mark()));
    }
    return *uuid;
}

// Reads the value of `field` into `config`.
std::optional<YamlError> assign(DeviceConfig& config, const Field& field, std::string_view source,
                                const YAML::Node& value) {
    if (const auto* member = std::get_if<UuidMember>(&field.member)) {
        auto uuid = read_uuid(source, field.name, value);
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
        auto text = scalar_text(source, field.name, value, "a string");
        if (!text) {
            return text.error();
        }
        config.*std::get<StringMember>(field.member) = std::move(*text);
    }
    return std::nullopt;
}

std::expected<DeviceConfig, YamlError> read_mapping(std::string_view source,
                                                    const YAML::Node& root) {
    if (!root.IsMap()) {
        return std::unexpected(error_at(
            "invalid type: " + describe(root) + ", expected struct DeviceConfig", root.Mark()));
    }
    DeviceConfig config;
    std::array<bool, fields.size()> seen{};
    for (const auto& entry : root) {
        const YAML::Node key = entry.first;
        if (key.IsSequence() || key.IsMap()) {
            return std::unexpected(error_at(
                "invalid type: " + describe(key) + ", expected a field identifier", key.Mark()));
        }
        if (!key.IsScalar()) {
            continue;  // a null key names no field
        }
        std::size_t index = 0;
        while (index < fields.size() && fields[index].name != key.Scalar()) {
            ++index;
        }
        if (index == fields.size()) {
            continue;
        }
        if (seen[index]) {
            return std::unexpected(error_at("duplicate field `" + key.Scalar() + "`", key.Mark()));
        }
        seen[index] = true;
        if (auto error = assign(config, fields[index], source, entry.second)) {
            return std::unexpected(std::move(*error));
        }
    }
    for (std::size_t index = 0; index < fields.size(); ++index) {
        if (!seen[index]) {
            return std::unexpected(
                error_at("missing field `" + std::string(fields[index].name) + "`", root.Mark()));
        }
    }
    return config;
}

// Counts the documents of a text and notes where the second one's node
// starts, without building anything. yaml-cpp's LoadAll never returns on
// some malformed text (a "," where a document's node would start yields an
// empty document without moving past it, again and again), so the text is
// counted first, up to its second document, and loaded only when it holds
// exactly one.
class DocumentCounter final : public YAML::EventHandler {
  public:
    int documents() const { return documents_; }
    const YAML::Mark& second_node() const { return second_node_; }

    void OnDocumentStart(const YAML::Mark&) override { ++documents_; }
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark& mark, YAML::anchor_t) override { node(mark); }
    void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override { node(mark); }
    void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                  const std::string&) override {
        node(mark);
    }
    void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                         YAML::EmitterStyle::value) override {
        node(mark);
    }
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                    YAML::EmitterStyle::value) override {
        node(mark);
    }
    void OnMapEnd() override {}

  private:
    void node(const YAML::Mark& mark) {
        if (documents_ == 2 && !seen_second_node_) {
            second_node_ = mark;
            seen_second_node_ = true;
        }
    }

    int documents_ = 0;
    bool seen_second_node_ = false;
    YAML::Mark second_node_ = YAML::Mark::null_mark();
};

}  // namespace

std::string DeviceConfig::get_issuer_url() const {
    return host + "/oidc";
}

std::expected<DeviceConfig, YamlError> parse_device_config(std::string_view text) {
    YAML::Node document;
    try {
        std::istringstream stream{std::string(text)};
        YAML::Parser parser(stream);
        DocumentCounter counter;
        while (counter.documents() < 2 && parser.HandleNextDocument(counter)) {
        }
        if (counter.documents() == 0) {
            return std::unexpected(
                YamlError{"invalid type: empty document, expected struct DeviceConfig"});
        }
        if (counter.documents() > 1) {
            return std::unexpected(
                error_at("more than one YAML document; expected one struct DeviceConfig",
                         counter.second_node()));
        }
        document = YAML::Load(std::string(text));
    } catch (const YAML::Exception& e) {
        return std::unexpected(error_at(e.msg, e.mark));
    }
    try {
        return read_mapping(text, document);
    } catch (const YAML::Exception& e) {
        return std::unexpected(error_at(e.msg, e.mark));
    }
}

std::expected<DeviceConfig, DeviceError> load_device_config(
    const std::filesystem::path& file_path) {
    auto content = zelvo_platform::read_file(file_path, kMaxIdentityFileSize);
    if (!content) {
        return std::unexpected(DeviceError::ConfigReadError{std::move(content.error())});
    }
    if (!zelvo_platform::is_valid_utf8(*content)) {
        return std::unexpected(DeviceError::ConfigReadError{
            zelvo_platform::IoError::custom("InvalidData", "stream did not contain valid UTF-8")});
    }
    auto config = parse_device_config(*content);
    if (!config) {
        return std::unexpected(DeviceError::ConfigParseError{std::move(config.error())});
    }
    return std::move(*config);
}

}  // namespace zelvo_oidc
