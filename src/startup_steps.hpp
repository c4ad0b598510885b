// The road from the device's settings to its first submission, one function
// per step, each giving its value or the failure that stops it. Service mode
// runs them in order and stops at the first failure; the check (check.hpp)
// runs every step whose inputs it has, reports each, and submits nothing.
//
// A failure carries three texts: the report that ends service mode (the
// step's message where it has one, then the diagnostic form of the error),
// the cause in one line for an operator, and what to do about it. None of
// them ever holds a credential: the errors they come from leave tokens,
// assertions, key material and proxy passwords out.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "config.hpp"
#include "platform/http_error.hpp"
#include "platform/url.hpp"
#include "records.hpp"
#include "stats/packages.hpp"
#include "zelvo_oidc/device_key.hpp"
#include "zelvo_oidc/discovery.hpp"
#include "zelvo_oidc/oidc.hpp"

namespace zelvo_system_stats {

// The name the statistics service is registered under in the provider's
// directory of applications.
inline constexpr const char* kStatsClientIdentifier = "stats-api";

// The steps of the road to a first submission, in the order service mode
// takes them (the check reads the key before the issuer): the
// one that failed ends service mode, and the check (check.hpp) names its
// lines after them (step_name).
enum class StartupStep {
    ApplyDotenv,       // the `.env` file (before run_service; it never fails)
    LoadDeviceConfig,  // the device identity file (before run_service)
    ReadStartSplay,    // the start splay setting (before run_service)
    ParseIssuerUrl,
    DiscoverProvider,
    ReadPrivateKey,     // the key settings, or the key that cannot be read or used
    CompareClock,       // the local clock against the provider's (the check only; a WARN at most)
    GetAccessToken,     // the token for the directory or for the first inventory
    FindStatsService,   // the directory lookup and the service's base URL
    ReachStatsService,  // a connection to the statistics service (the check only)
    ListPackages,
    LookAtStateFolder,  // the state folder and what waits there (the check only; a WARN at most)
    RunService,         // an exception on the main thread, during start-up or after it
};

// The step's name as the check shows it, in the order of StartupStep; the
// check does not take "start splay" and "service".
inline constexpr std::string_view kStepNames[] = {
    ".env",  "identity",  "start splay",   "issuer",   "discovery", "key",     "clock",
    "token", "directory", "stats service", "packages", "state",     "service",
};
static_assert(std::size(kStepNames) == static_cast<std::size_t>(StartupStep::RunService) + 1,
              "one name for each start-up step");

[[nodiscard]] constexpr std::string_view step_name(StartupStep step) {
    return kStepNames[static_cast<std::size_t>(step)];
}

// How a start-up step failed. main decides how the program ends on it.
struct StartupFailure {
    StartupStep step;
    // What ends service mode: the step's message where it has one, then the
    // diagnostic form of the error.
    std::string report;
    // The cause in one line, for an operator: "cannot read
    // /etc/x/device.yml: File not found".
    std::string display = {};
    // What to do about it, in one line; empty when there is nothing to add.
    std::string hint = {};
    // The step failed on the network in a way that may pass by itself
    // (is_network_failure, restart_backoff.hpp): the next start backs off.
    bool network = false;
};

// The identity file named by DEVICE_CONFIG_PATH and the key's path
// (get_config), as the settings give them. LoadDeviceConfig.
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
// key_settings_conflict): the device has one key, and the agent cannot tell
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
};

// The key at `source`. ReadPrivateKey: for a key file its I/O error and
// path, or the invalid format; for a TPM key the URI and the cause (no TPM,
// no key there, not RSA, too short, cannot sign). A TPM key that fails
// never falls back to the key file.
[[nodiscard]] std::expected<DeviceKey, StartupFailure> read_device_key(const KeySource& source);

// The client that asks the provider for the device's tokens: the identity
// file's client, the issuer it names, what discovery found, the key, and
// the network settings of its requests.
[[nodiscard]] zelvo_oidc::OpenIdconnectClient device_client(
    const ZelvoSystemStatsConfig& config, const zelvo_platform::Url& issuer_url,
    const zelvo_oidc::Discovery& discovery, zelvo_oidc::SigningKey key,
    const zelvo_platform::http::NetworkSettings& network);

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
// request, within a submission's connect limit. ReachStatsService.
[[nodiscard]] std::expected<void, StartupFailure> reach_stats_service(
    const std::string& stats_server_url, const zelvo_platform::http::NetworkSettings& network);

// The installed packages and the manager they came from.
struct Inventory {
    OsType os = OsType::Unknown;
    SystemPackages packages;
};

// Lists the installed packages (packages.hpp). ListPackages.
[[nodiscard]] std::expected<Inventory, StartupFailure> list_packages(const PackageSources& sources);

// "apt", "guix" or "none".
std::string_view manager_name(OsType os);

// What to do about a request that failed with `error`, in one line; empty
// when the error does not say. `what` names the peer ("the provider");
// `proxies` are those the request went through.
std::string network_hint(const zelvo_platform::http::Error& error, std::string_view what,
                         const zelvo_platform::http::ProxySettings& proxies);

}  // namespace zelvo_system_stats
