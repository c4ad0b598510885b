// The target of the agent's own log lines (platform/log.hpp).
#pragma once

namespace zelvo_system_stats {

inline constexpr const char* kLogTarget = "zelvo_system_stats";

}  // namespace zelvo_system_stats
