// The agent configuration: who the device is and where its key lies. Built
// once at the start of service mode, after the `.env` file has been applied
// and before logging exists.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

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
    std::optional<std::string> private_key_uri = std::nullopt;
};

// Loads the identity file at `paths.device_config_path` and takes the key's
// place from the other two. A path is used as given: not trimmed, "~" and
// variables not expanded, a relative path taken from the working directory,
// the empty text kept (and then failing to open). The errors are those of
// zelvo_oidc::load_device_config (ConfigReadError, ConfigParseError).
[[nodiscard]] std::expected<ZelvoSystemStatsConfig, zelvo_oidc::DeviceError> load_agent_config(
    ConfigPaths paths);

// Both PRIVATE_KEY_PATH and PRIVATE_KEY_URI set, which start-up refuses: the
// device has one identity, and the agent cannot tell which of the two keys
// its provider knows. What is wrong, and what to do about it.
inline constexpr std::string_view kKeyConflict =
    "both PRIVATE_KEY_PATH and PRIVATE_KEY_URI are set";
inline constexpr std::string_view kKeyConflictAdvice =
    "unset PRIVATE_KEY_PATH to use the key in the TPM, or PRIVATE_KEY_URI to use the key file";

// The report of the conflict: "Both PRIVATE_KEY_PATH and PRIVATE_KEY_URI are
// set: the device has one key; " and the advice.
[[nodiscard]] std::string key_conflict_report();

}  // namespace zelvo_system_stats
