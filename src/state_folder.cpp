#include "state_folder.hpp"

#include <string>

namespace zelvo_system_stats {

std::optional<std::filesystem::path> state_folder_from(
    const std::optional<std::string>& state_directory) {
    if (!state_directory)
        return std::nullopt;
    const std::string first = state_directory->substr(0, state_directory->find(':'));
    if (first.empty())
        return std::nullopt;
    return std::filesystem::path(first);
}

}  // namespace zelvo_system_stats
