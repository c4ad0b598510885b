#include "settings.hpp"

#include "log_level.hpp"
#include "platform/text.hpp"
#include "state_folder.hpp"
#include "stats/command.hpp"
#include "zelvo_oidc/tpm_key.hpp"

namespace zelvo_system_stats {

namespace {

using zelvo_platform::Environment;

// A path setting as given when set to valid UTF-8 text, else its default.
std::string path_or(const Environment& env, std::string_view name, std::string_view fallback) {
    return env.text(name).value_or(std::string(fallback));
}

ConfigPaths identity_paths(const Environment& env) {
    return ConfigPaths{
        .device_config_path = path_or(env, "DEVICE_CONFIG_PATH", default_device_config_path),
        .private_key_path = path_or(env, "PRIVATE_KEY_PATH", default_private_key_path),
        .private_key_uri = env.text("PRIVATE_KEY_URI"),
    };
}

std::optional<std::string> key_conflict(const Environment& env) {
    // Set means present in the environment, even empty or not UTF-8: the
    // operator wrote it.
    if (!env.get("PRIVATE_KEY_PATH") || !env.get("PRIVATE_KEY_URI")) {
        return std::nullopt;
    }
    return key_conflict_report();
}

// A proxy variable: its upper-case name, then its lower-case one; an empty
// value counts as unset.
std::optional<std::string> proxy_variable(const Environment& env, std::string_view upper) {
    for (const std::string& name : {std::string(upper), zelvo_platform::ascii_lowercase(upper)}) {
        if (auto value = env.get(name); value && !value->empty()) {
            return value;
        }
    }
    return std::nullopt;
}

zelvo_platform::http::NetworkSettings network_settings(const Environment& env) {
    namespace http = zelvo_platform::http;
    namespace tls = zelvo_platform::tls;
    const http::ProxyVariables proxies{
        .https = proxy_variable(env, http::kHttpsProxyVariable),
        .http = proxy_variable(env, http::kHttpProxyVariable),
        .all = proxy_variable(env, http::kAllProxyVariable),
        .no_proxy = proxy_variable(env, http::kNoProxyVariable),
        .request_method = env.get("REQUEST_METHOD").has_value(),
    };
    return {http::proxy_settings(proxies),
            tls::default_trust_locations(env.get(tls::cert_file_variable()),
                                         env.get(tls::cert_dir_variable()))};
}

std::vector<std::string> listing_environment(const Environment& env) {
    std::vector<std::string> entries;
    for (const auto& [name, value] : env.variables()) {
        if (is_listing_variable(name)) {
            entries.push_back(name + "=" + value);
        }
    }
    return entries;
}

std::optional<std::filesystem::path> credentials_folder(const Environment& env) {
    auto value = env.get("CREDENTIALS_DIRECTORY");
    if (!value || value->empty())
        return std::nullopt;
    return std::filesystem::path(*value);
}

}  // namespace

Settings read_settings(const Environment& env) {
    const bool no_color = env.get("NO_COLOR").has_value();
    return Settings{
        .identity = identity_paths(env),
        .key_conflict = key_conflict(env),
        .start_splay = start_splay_from(env.get(kStartSplayVariable)),
        .state_folder = state_folder_from(env.get("STATE_DIRECTORY")),
        .package_watch = package_watch_paths(env.get("DPKG_ADMINDIR"), env.get("HOME")),
        .search_path = env.get("PATH").value_or(std::string(kDefaultSearchPath)),
        .listing_environment = listing_environment(env),
        .log_level = loglevel_from_text(env.text(kLogLevelVariable)),
        .network = network_settings(env),
        .tpm_tcti = zelvo_oidc::tcti_or_default(env.get(zelvo_oidc::kTctiVariable).value_or("")),
        .journal_stream = env.get("JOURNAL_STREAM"),
        .no_color = no_color,
        .log_colour = zelvo_platform::log::colour_allowed(env.get("TERM"), no_color),
        .service_manager = {.notify_socket = env.get("NOTIFY_SOCKET"),
                            .watchdog_usec = env.get("WATCHDOG_USEC"),
                            .watchdog_pid = env.get("WATCHDOG_PID")},
        .credentials_folder = credentials_folder(env),
    };
}

}  // namespace zelvo_system_stats
