// The device identity file: a YAML document written by the device-identity
// tool at enrolment, read once at start-up.
//
// The top level is a mapping holding each of the eleven keys below exactly
// once, in any order; other keys are ignored whatever their values, which
// are passed over without being kept. Collections may nest 16 deep, and
// aliases may repeat at most 64 KiB of their anchors' text all together:
// past either the file is refused ("collections nested more than 16 deep",
// "aliases repeat more than 65536 bytes", with line and column), so that no
// file within the size limit takes long or much memory to read.
//   UUID     one scalar in any of the forms of zelvo_platform::Uuid::parse
//            (32 digits, hyphenated, braced, "urn:uuid:"), either case;
//   string   any scalar, taken as the text that spells it (an unquoted
//            number or date stays its text, `~` stays "~", an empty value
//            is "");
//   boolean  only the plain scalars true, True, TRUE, false, False, FALSE.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/uuid.hpp"
#include "zelvo_oidc/errors.hpp"

namespace zelvo_oidc {

struct DeviceConfig {
    // The device's OAuth 2.0 client identifier at its provider.
    zelvo_platform::Uuid client_id;
    std::string domain;
    // Base URL of the device's identity provider, scheme and authority
    // included ("https://id.example.com").
    std::string host;
    zelvo_platform::Uuid id;
    // Text as written; never read as a date.
    std::string initiated_on;
    bool is_managed = false;
    std::string key_security;
    std::string key_type;
    std::string location;
    std::string role;
    std::string title;

    // The OpenID Connect issuer URL: `host` followed directly by "/oidc",
    // with no normalisation ("https://h/" gives "https://h//oidc").
    std::string get_issuer_url() const;

    friend bool operator==(const DeviceConfig&, const DeviceConfig&) = default;
};

// Reads the text of an identity file. The error message names the cause and
// the key: "missing field `title`", "duplicate field `host`",
// "is_managed: invalid type: string of 4 characters, expected a boolean",
// "invalid type: sequence, expected struct DeviceConfig",
// "invalid type: sequence, expected a field identifier", or the YAML
// reader's own message for text that is not YAML; with the 1-based line and
// column where known. It never holds the file's text beyond a field's name:
// a value is named by its kind and length, as the file may be another one
// than meant (the private key, with DEVICE_CONFIG_PATH naming it).
[[nodiscard]] std::expected<DeviceConfig, YamlError> parse_device_config(std::string_view text);

// The most an identity file may hold: some hundred bytes are usual.
inline constexpr std::size_t kMaxIdentityFileSize = 1024 * 1024;

// Opens and reads the file at `file_path` and parses it.
// ConfigReadError: the file cannot be opened or read (the operating
// system's error, "No such file or directory (os error 2)" for a missing
// one), holds more than kMaxIdentityFileSize bytes (FileTooLarge), or it is
// not UTF-8 (InvalidData, "stream did not contain valid UTF-8").
// ConfigParseError: the YAML error of parse_device_config.
[[nodiscard]] std::expected<DeviceConfig, DeviceError> load_device_config(
    const std::filesystem::path& file_path);

}  // namespace zelvo_oidc
