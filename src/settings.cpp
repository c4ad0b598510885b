#include "settings.hpp"

#include "log_level.hpp"
#include "state_folder.hpp"
#include "stats/command.hpp"
#include "zelvo_oidc/tpm_key.hpp"

namespace zelvo_system_stats {

namespace {

std::optional<std::filesystem::path> credentials_folder(const zelvo_platform::Environment& env) {
    auto value = env.get("CREDENTIALS_DIRECTORY");
    if (!value || value->empty())
        return std::nullopt;
    return std::filesystem::path(*value);
}

}  // namespace

Settings read_settings(const zelvo_platform::Environment& env) {
    return Settings{
        .identity = config_paths(env),
        .key_conflict = key_settings_conflict(env),
        .start_splay = start_splay_from_env(env),
        .state_folder = state_folder_from_environment(env),
        .package_watch = package_watch_paths_from_environment(env),
        .search_path = environment_search_path(env),
        .listing_environment = listing_environment(env),
        .log_level = loglevel_from_env(env),
        .network = zelvo_platform::http::network_settings(env),
        .tpm_tcti = zelvo_oidc::tcti_setting(env),
        .credentials_folder = credentials_folder(env),
    };
}

}  // namespace zelvo_system_stats
