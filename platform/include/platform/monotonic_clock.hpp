// Time as the periodic work sees it: a monotonic clock that can be read and
// slept on, a sleep that a stop request ends at once. The program uses the
// system's steady clock; tests drive clocks of their own that jump or move
// only when told to.
#pragma once

#include <chrono>
#include <stop_token>

namespace zelvo_platform {

class MonotonicClock {
  public:
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~MonotonicClock() = default;
    virtual time_point now() const = 0;
    // Returns true once now() has reached `deadline` (at once if it has),
    // false as soon as a stop is requested on `stop` (at once if it was).
    virtual bool sleep_until(time_point deadline, std::stop_token stop) const = 0;
};

class SteadyClock final : public MonotonicClock {
  public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    bool sleep_until(time_point deadline, std::stop_token stop) const override;
};

}  // namespace zelvo_platform
