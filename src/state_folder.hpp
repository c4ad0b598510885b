// Where the outbox (outbox.hpp) keeps its file, as the service manager names
// it.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/environment.hpp"

namespace zelvo_system_stats {

// The folder where the agent keeps what must outlive it: the first entry of
// `STATE_DIRECTORY` (the service manager sets it from the unit's
// StateDirectory=; it may list several, separated by ":"), or none when it
// is unset or empty, and the outbox stays in memory.
[[nodiscard]] std::optional<std::filesystem::path> state_folder_from_environment(
    const zelvo_platform::Environment& env);

}  // namespace zelvo_system_stats
