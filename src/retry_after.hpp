// A peer that answers 429 (Too Many Requests) or 503 (Service Unavailable)
// with a Retry-After header is not asked again before the time it named:
// the provider's token endpoint and the statistics service each have a
// pause that both periodic tasks respect. What would have been submitted in
// the meantime waits where a failed submission waits (the outbox, the
// package task's next tick). A pause lasts at most an hour, whatever the
// peer asked, so a wrong header cannot silence a device for long.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

#include "platform/http_error.hpp"
#include "platform/monotonic_clock.hpp"

namespace zelvo_system_stats {

inline constexpr std::chrono::seconds kLongestRetryAfter{3600};

// How long `error` asks to wait from `now`: the Retry-After of a 429 or 503
// answer, as whole seconds ("120") or an HTTP date ("Sun, 06 Nov 1994
// 08:49:37 GMT", counted from `now`; a date in the past asks for nothing),
// at most kLongestRetryAfter. Nothing for another error, no header, or one
// that reads as neither.
std::optional<std::chrono::seconds> retry_after_wait(const zelvo_platform::http::Error& error,
                                                     std::chrono::sys_seconds now);
// The same from the system clock's now; zero when `error` asks for nothing.
std::chrono::seconds asked_wait(const zelvo_platform::http::Error& error);

// Until when one peer asked to be left alone, on a monotonic clock.
// Thread-safe: both tasks ask the same pause.
class PeerPause {
  public:
    // The peer asked to wait `wait` from `now`; a later deadline already
    // set stays.
    void hold(zelvo_platform::MonotonicClock::time_point now, std::chrono::seconds wait);
    // Holds as long as `error` asks (asked_wait), from the steady clock's now.
    void hold_as_asked(const zelvo_platform::http::Error& error);
    // What is left of the pause at `now`; nothing once it is over.
    std::optional<std::chrono::seconds> left(zelvo_platform::MonotonicClock::time_point now) const;

  private:
    mutable std::mutex lock_;
    std::optional<zelvo_platform::MonotonicClock::time_point> until_;
};

// The pauses of the two peers the tasks submit through.
struct PeerPauses {
    PeerPause provider;
    PeerPause service;
};

}  // namespace zelvo_system_stats
