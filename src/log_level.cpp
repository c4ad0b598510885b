#include "log_level.hpp"

#include <string>

#include "platform/text.hpp"

namespace zelvo_system_stats {

using zelvo_platform::log::LevelFilter;

LevelFilter loglevel_from_text(std::optional<std::string_view> value) {
    if (!value || !zelvo_platform::is_valid_utf8(*value)) {
        return LevelFilter::Info;
    }
    const std::string lower = zelvo_platform::ascii_lowercase(*value);
    if (lower == "error") {
        return LevelFilter::Error;
    }
    if (lower == "warn") {
        return LevelFilter::Warn;
    }
    if (lower == "debug") {
        return LevelFilter::Debug;
    }
    return LevelFilter::Info;
}

}  // namespace zelvo_system_stats
