#include "retry_after.hpp"

#include <algorithm>
#include <charconv>
#include <string>

#include "zelvo_oidc/provider_hints.hpp"

namespace zelvo_system_stats {

namespace {

// "120": whole seconds, digits only.
std::optional<std::chrono::seconds> delay_seconds(const std::string& text) {
    long long seconds = 0;
    const char* end = text.data() + text.size();
    auto [stop, fault] = std::from_chars(text.data(), end, seconds);
    if (text.empty() || fault != std::errc{} || stop != end || seconds < 0) {
        // A number too large to read is a very long wait: the longest.
        if (fault == std::errc::result_out_of_range)
            return kLongestRetryAfter;
        return std::nullopt;
    }
    return std::chrono::seconds(seconds);
}

}  // namespace

std::optional<std::chrono::seconds> retry_after_wait(const zelvo_platform::http::Error& error,
                                                     std::chrono::sys_seconds now) {
    if (error.kind() != zelvo_platform::http::Error::Kind::Status ||
        (error.status() != 429 && error.status() != 503) || error.retry_after().empty())
        return std::nullopt;
    std::optional<std::chrono::seconds> wait = delay_seconds(error.retry_after());
    if (!wait) {
        auto date = zelvo_oidc::parse_http_date(error.retry_after());
        if (!date)
            return std::nullopt;
        wait = std::max(std::chrono::seconds{0}, *date - now);
    }
    return std::min(*wait, kLongestRetryAfter);
}

std::chrono::seconds asked_wait(const zelvo_platform::http::Error& error) {
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    return retry_after_wait(error, now).value_or(std::chrono::seconds{0});
}

void PeerPause::hold_as_asked(const zelvo_platform::http::Error& error) {
    if (const std::chrono::seconds wait = asked_wait(error); wait > std::chrono::seconds{0})
        hold(std::chrono::steady_clock::now(), wait);
}

void PeerPause::hold(zelvo_platform::MonotonicClock::time_point now, std::chrono::seconds wait) {
    std::lock_guard guard(lock_);
    const auto until = now + wait;
    if (!until_ || until > *until_)
        until_ = until;
}

std::optional<std::chrono::seconds> PeerPause::left(
    zelvo_platform::MonotonicClock::time_point now) const {
    std::lock_guard guard(lock_);
    if (!until_ || now >= *until_)
        return std::nullopt;
    return std::chrono::ceil<std::chrono::seconds>(*until_ - now);
}

}  // namespace zelvo_system_stats
