// The agent's settings: everything the program takes from its environment,
// read once by the entry point after the `.env` file has been applied, and
// handed as one value to the mode that runs. Nothing else of the agent reads
// the process environment.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config.hpp"
#include "platform/environment.hpp"
#include "platform/log.hpp"
#include "platform/network_settings.hpp"
#include "start_splay.hpp"
#include "stats/package_watch.hpp"

namespace zelvo_system_stats {

struct Settings {
    // DEVICE_CONFIG_PATH, PRIVATE_KEY_PATH and PRIVATE_KEY_URI (config_paths).
    ConfigPaths identity;
    // The report when both key settings are set (key_settings_conflict).
    std::optional<std::string> key_conflict;
    // ZELVO_START_SPLAY, or why it cannot be used (start_splay_from_env).
    std::expected<std::chrono::seconds, StartSplayError> start_splay;
    // STATE_DIRECTORY's first entry (state_folder_from_environment).
    std::optional<std::filesystem::path> state_folder;
    // DPKG_ADMINDIR and HOME (package_watch_paths_from_environment).
    PackageWatchPaths package_watch;
    // PATH, where the listing commands are found (environment_search_path).
    std::string search_path;
    // What the listing commands get of the environment (listing_environment).
    std::vector<std::string> listing_environment;
    // ZELVO_LOG (loglevel_from_env).
    zelvo_platform::log::LevelFilter log_level;
    // The proxy variables, SSL_CERT_FILE and SSL_CERT_DIR (network_settings).
    zelvo_platform::http::NetworkSettings network;
    // TPM2OPENSSL_TCTI, the way to the TPM (tcti_setting).
    std::string tpm_tcti;
    // CREDENTIALS_DIRECTORY: the folder where the service manager hands the
    // service its credentials (the identity file and the key), when set and
    // not empty.
    std::optional<std::filesystem::path> credentials_folder;
};

// Every setting of the agent from `env`. Reading never fails: a setting
// that cannot be used is kept with its error, for the mode that needs it to
// report.
[[nodiscard]] Settings read_settings(const zelvo_platform::Environment& env);

}  // namespace zelvo_system_stats
