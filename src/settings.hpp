// The agent's settings: everything the program takes from its environment,
// read once by the entry point after the `.env` file has been applied, and
// handed as one value to the mode that runs. Every variable is read here:
// the modules take the values, and nothing else of the agent reads the
// process environment (the `.env` loader writes it).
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
#include "platform/service_manager.hpp"
#include "start_splay.hpp"
#include "stats/package_watch.hpp"

namespace zelvo_system_stats {

struct Settings {
    // DEVICE_CONFIG_PATH and PRIVATE_KEY_PATH, each as given when set (even
    // empty) to valid UTF-8 text, otherwise its default; PRIVATE_KEY_URI as
    // given when set (even empty), and then the key file is not used.
    ConfigPaths identity;
    // The report when both PRIVATE_KEY_PATH and PRIVATE_KEY_URI are set, even
    // empty or not UTF-8 (key_conflict_report); nothing otherwise.
    std::optional<std::string> key_conflict;
    // ZELVO_START_SPLAY, or why it cannot be used (start_splay_from).
    std::expected<std::chrono::seconds, StartSplayError> start_splay;
    // STATE_DIRECTORY's first entry (state_folder_from).
    std::optional<std::filesystem::path> state_folder;
    // DPKG_ADMINDIR and HOME (package_watch_paths).
    PackageWatchPaths package_watch;
    // PATH as bytes, where the listing commands are found;
    // kDefaultSearchPath when it is unset.
    std::string search_path;
    // What the listing commands get of the environment: the variables
    // is_listing_variable allows, as "NAME=value" entries in name order.
    std::vector<std::string> listing_environment;
    // ZELVO_LOG, read as text (loglevel_from_text).
    zelvo_platform::log::LevelFilter log_level;
    // The proxy variables, SSL_CERT_FILE and SSL_CERT_DIR (network_settings).
    zelvo_platform::http::NetworkSettings network;
    // TPM2OPENSSL_TCTI, the way to the TPM; kDefaultTcti when it is unset or
    // empty.
    std::string tpm_tcti;
    // JOURNAL_STREAM: which stream, if any, is the service manager's journal
    // (service_manager::is_journal_stream).
    std::optional<std::string> journal_stream;
    // NO_COLOR is set, even empty: no colour in the log or the check.
    bool no_color = false;
    // TERM and NO_COLOR allow the log's colour (log::colour_allowed).
    bool log_colour = false;
    // NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID.
    zelvo_platform::service_manager::ManagerSettings service_manager;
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
