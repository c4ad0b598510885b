// The log-level rule of the agent.
#pragma once

#include <optional>
#include <string_view>

#include "platform/log.hpp"

namespace zelvo_system_stats {

// The environment variable that sets the log level.
inline constexpr const char* kLogLevelVariable = "ZELVO_LOG";

// "error", "warn", "info", "debug" in any letter case give that level;
// anything else (including "trace", "off" and the empty text), a value that
// is not valid UTF-8, or no value, gives info.
zelvo_platform::log::LevelFilter loglevel_from_text(std::optional<std::string_view> value);

}  // namespace zelvo_system_stats
