#include "start_splay.hpp"

#include <charconv>

#include "platform/text_format.hpp"

namespace zelvo_system_stats {

namespace {

// An operator's value is shown, but not without end.
constexpr std::size_t kShownValueLength = 40;

}  // namespace

std::string StartSplayError::display() const {
    return std::string(kStartSplayVariable) + " must be a whole number of seconds from 0 to " +
           std::to_string(kMaxStartSplay.count()) + ", not " +
           zelvo_platform::debug_quote(std::string_view(value_).substr(0, kShownValueLength));
}

zelvo_platform::Record StartSplayError::to_record() const {
    using zelvo_platform::Record;
    return Record::structure("InvalidStartSplay")
        .field("variable", Record::quoted(kStartSplayVariable))
        .field("value", Record::quoted(std::string_view(value_).substr(0, kShownValueLength)))
        .field("max", Record::atom(std::to_string(kMaxStartSplay.count())));
}

std::expected<std::chrono::seconds, StartSplayError> start_splay_from_env(
    const zelvo_platform::Environment& env) {
    const auto value = env.get(kStartSplayVariable);
    if (!value) {
        return std::chrono::seconds{0};
    }
    std::uint64_t seconds = 0;
    const char* end = value->data() + value->size();
    auto [ptr, error] = std::from_chars(value->data(), end, seconds);
    if (value->empty() || (*value)[0] < '0' || (*value)[0] > '9' || error != std::errc{} ||
        ptr != end || seconds > static_cast<std::uint64_t>(kMaxStartSplay.count())) {
        return std::unexpected(StartSplayError(*value));
    }
    return std::chrono::seconds{static_cast<std::int64_t>(seconds)};
}

std::chrono::milliseconds splay_wait(std::chrono::seconds bound, std::uint64_t random) {
    const auto range = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(bound).count());
    if (range == 0) {
        return std::chrono::milliseconds{0};
    }
    return std::chrono::milliseconds{static_cast<std::int64_t>(random % range)};
}

}  // namespace zelvo_system_stats
