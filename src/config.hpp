// The agent configuration: who the device is and where its key lies. Built
// once at the start of service mode, after the `.env` file has been applied
// and before logging exists.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/environment.hpp"
#include "platform/uuid.hpp"
#include "zelvo_oidc/errors.hpp"

namespace zelvo_system_stats {

inline constexpr std::string_view default_device_config_path =
    "/etc/kelto-device-identity/device.yml";
inline constexpr std::string_view default_private_key_path =
    "/root/.local/share/kelto-device-identity/private.pem";

struct ZelvoSystemStatsConfig {
    // The device's OAuth 2.0 client identifier (`client_id` of the identity
    // file); rendered as lower-case hyphenated text wherever it is sent.
    zelvo_platform::Uuid client_id;
    // The identity file's `host` followed by "/oidc", unchanged.
    std::string issuer_url;
    // Path of the device's RSA private key; only stored here, the file is
    // read later at start-up.
    std::string private_key_path;
    // The key held by a TPM, as OpenSSL's tpm2 provider names it
    // ("handle:0x81000101", "object:/path"), when PRIVATE_KEY_URI is set;
    // the key file is then not used.
    std::optional<std::string> private_key_uri = std::nullopt;
};

// Where the two files are looked for.
struct ConfigPaths {
    std::string device_config_path;
    std::string private_key_path;
    // PRIVATE_KEY_URI when set (even empty); it has no default.
    std::optional<std::string> private_key_uri;
};

// DEVICE_CONFIG_PATH and PRIVATE_KEY_PATH, each as given when set (even
// empty) to valid UTF-8 text, otherwise its default; PRIVATE_KEY_URI as
// given when set.
ConfigPaths config_paths(const zelvo_platform::Environment& env);

// Loads the identity file named by DEVICE_CONFIG_PATH and takes the key path
// from PRIVATE_KEY_PATH, each falling back to its default only when unset
// (or not UTF-8). A set value is used as given: not trimmed, "~" and
// variables not expanded, a relative path taken from the working directory,
// the empty text kept (and then failing to open). The errors are those of
// zelvo_oidc::load_device_config (ConfigReadError, ConfigParseError).
[[nodiscard]] std::expected<ZelvoSystemStatsConfig, zelvo_oidc::DeviceError> get_config(
    const zelvo_platform::Environment& env);

// The same from paths already read.
[[nodiscard]] std::expected<ZelvoSystemStatsConfig, zelvo_oidc::DeviceError> get_config(
    ConfigPaths paths);

// The report when both PRIVATE_KEY_PATH and PRIVATE_KEY_URI are set, which
// start-up refuses: the device has one identity, and the agent cannot tell
// which of the two keys its provider knows. Nothing when at most one is set.
[[nodiscard]] std::optional<std::string> key_settings_conflict(
    const zelvo_platform::Environment& env);

}  // namespace zelvo_system_stats
