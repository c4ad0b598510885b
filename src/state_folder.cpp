/*
 * Picks the state folder from the environment, without checking that it exists.
 */
#include "state_folder.hpp"

#include <string>

namespace zelvo_system_stats {

std::optional<std::filesystem::path> state_folder_from_environment(
    const zelvo_platform::Environment& env) {
    const std::optional<std::string> value = env.get("STATE_DIRECTORY");
    if (!value)
        return std::nullopt;
    // Without a ":" the whole value is taken; ":/b" gives none, as later entries are not tried.
    const std::string first = value->substr(0, value->find(':'));
    if (first.empty())
        return std::nullopt;
    return std::filesystem::path(first);
}

}  // namespace zelvo_system_stats
