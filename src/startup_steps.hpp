// The steps of the road from the device's settings to its first submission,
// one function each, giving its value or the failure that stops it (see
// startup_failure.hpp). The road's table (startup_road.hpp) puts them in
// order for service mode and for the check.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "config.hpp"
#include "platform/http_error.hpp"
#include "platform/url.hpp"
#include "records.hpp"
#include "startup_failure.hpp"
#include "stats/packages.hpp"
#include "zelvo_oidc/device_key.hpp"
#include "zelvo_oidc/discovery.hpp"
#include "zelvo_oidc/oidc.hpp"

namespace zelvo_system_stats {

// The name the statistics service is registered under in the provider's
// directory of applications.
inline constexpr const char* kStatsClientIdentifier = "stats-api";

// The identity file named by DEVICE_CONFIG_PATH and the key's path
// (load_agent_config), as the settings give them. LoadDeviceConfig.
[[nodiscard]] std::expected<ZelvoSystemStatsConfig, StartupFailure> read_identity(
    const ConfigPaths& paths);

// The identity file's issuer URL, parsed as an absolute URL. ParseIssuerUrl.
[[nodiscard]] std::expected<zelvo_platform::Url, StartupFailure> parse_issuer(
    const ZelvoSystemStatsConfig& config);

// Provider discovery (discovery.hpp) through `network`, with the provider's
// time. DiscoverProvider; the report is the discovery error's diagnostic
// form.
[[nodiscard]] std::expected<zelvo_oidc::Discovery, StartupFailure> discover(
    const zelvo_platform::Url& issuer_url, const zelvo_platform::http::NetworkSettings& network);

// Where the device's signing key lies, as the settings name it.
struct KeySource {
    enum class Holder { File, Tpm };
    Holder holder = Holder::File;
    // The key file's path, or the TPM key's URI (PRIVATE_KEY_URI).
    std::string location;
};

// The key source the settings name: the TPM key when `private_key_uri` is
// set, otherwise the key file at `private_key_path`. ReadPrivateKey when
// both key settings are set (`conflict`, the report of
// key_conflict_report): the device has one key, and the agent cannot tell
// which of the two its provider knows; the hint says which setting to unset
// for which key.
[[nodiscard]] std::expected<KeySource, StartupFailure> key_source(
    const std::string& private_key_path, const std::optional<std::string>& private_key_uri,
    const std::optional<std::string>& conflict);

// What a key file tells about who may read it. A key held by the TPM has no
// file.
struct KeyFileFacts {
    mode_t permissions = 0;
    uid_t owner = 0;
    // The warning for a file that its group or others may read or write.
    std::optional<std::string> access_warning;
};

// The device's signing key and where it came from.
struct DeviceKey {
    zelvo_oidc::SigningKey key;
    KeySource source;
    // Set for a key file only.
    std::optional<KeyFileFacts> file;
    // The warning for a key shorter than RS256 is meant for
    // (zelvo_oidc::key_size_warning), wherever it is held.
    std::optional<std::string> size_warning = std::nullopt;
};

// The key at `source`. ReadPrivateKey: for a key file its I/O error and
// path, or the invalid format; for a TPM key the URI and the cause (no TPM,
// no key there, not RSA, too short, cannot sign). A TPM key that fails
// never falls back to the key file.
//
// A key file's access warning is for a file that someone besides its owner
// can read or write. A file directly in `credentials_folder`, the folder
// the service manager made for this service's credentials, has none
// whatever its mode: only the service's user and root may enter that folder
// (its files are mode 0400 up to systemd 256, 0440 from 257 on).
[[nodiscard]] std::expected<DeviceKey, StartupFailure> read_device_key(
    const KeySource& source, const std::optional<std::filesystem::path>& credentials_folder);

// The client that asks the provider for the device's tokens: the identity
// file's client, what discovery found, the key, and the network settings of
// its requests.
[[nodiscard]] zelvo_oidc::OpenIdconnectClient device_client(
    const ZelvoSystemStatsConfig& config, const zelvo_oidc::Discovery& discovery,
    zelvo_oidc::SigningKey key, const zelvo_platform::http::NetworkSettings& network);

// A fresh access token's text from `client`: the one way the agent asks
// for a token, at start-up, in the check and for every submission.
[[nodiscard]] std::expected<std::string, zelvo_oidc::DeviceError> get_access_token(
    const zelvo_oidc::OpenIdconnectClient& client);

// Why start-up (or the check) got no token from `client`: GetAccessToken; a
// refusal names the provider's reason (its OAuth error and description).
[[nodiscard]] StartupFailure token_failure(const zelvo_oidc::DeviceError& error,
                                           const zelvo_oidc::OpenIdconnectClient& client);

// The statistics service's base URL: "stats-api" looked up in the
// directory with `token` through `network`, its host name made a URL after
// `issuer_url`. FindStatsService.
[[nodiscard]] std::expected<std::string, StartupFailure> find_stats_service(
    const zelvo_oidc::ProviderMetadata& metadata, const std::string& token,
    const zelvo_platform::Url& issuer_url, const zelvo_platform::http::NetworkSettings& network);

// A connection to the statistics service's host as a submission with
// `network` would open it (proxy, TLS and trust), closed again without a
// request, within a submission's connect limit, with what it measured of
// the link. ReachStatsService.
[[nodiscard]] std::expected<zelvo_platform::http::LinkTimes, StartupFailure> reach_stats_service(
    const std::string& stats_server_url, const zelvo_platform::http::NetworkSettings& network);

// The installed packages and the manager they came from.
struct Inventory {
    OsType os = OsType::Unknown;
    SystemPackages packages;
};

// Lists the installed packages (packages.hpp). ListPackages.
[[nodiscard]] std::expected<Inventory, StartupFailure> list_packages(const PackageSources& sources);

// What to do about a request that failed with `error`, in one line; empty
// when the error does not say. `what` names the peer ("the provider");
// `proxies` are those the request went through.
std::string network_hint(const zelvo_platform::http::Error& error, std::string_view what,
                         const zelvo_platform::http::ProxySettings& proxies);

}  // namespace zelvo_system_stats
