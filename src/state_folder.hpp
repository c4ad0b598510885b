// Where the outbox (outbox.hpp) keeps its file, as the service manager names
// it.
#pragma once

#include <filesystem>
#include <optional>

#include <string>

namespace zelvo_system_stats {

// The folder where the agent keeps what must outlive it, from the value of
// `STATE_DIRECTORY` (the service manager sets it from the unit's
// StateDirectory=; it may list several, separated by ":"): its first entry,
// or none when it is unset or empty, and the outbox stays in memory.
[[nodiscard]] std::optional<std::filesystem::path> state_folder_from(
    const std::optional<std::string>& state_directory);

}  // namespace zelvo_system_stats
