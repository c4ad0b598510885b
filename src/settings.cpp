#include "settings.hpp"

#include "log_level.hpp"
#include "state_folder.hpp"
#include "stats/command.hpp"
#include "zelvo_oidc/tpm_key.hpp"

namespace zelvo_system_stats {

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
    };
}

}  // namespace zelvo_system_stats
