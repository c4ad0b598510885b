// Time as the periodic work sees it: a monotonic clock that can be read and
// slept on. The program uses the system's steady clock; tests drive a fake
// one that jumps instead of sleeping.
#pragma once

#include <chrono>

namespace zelvo_platform {

class MonotonicClock {
  public:
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~MonotonicClock() = default;
    virtual time_point now() const = 0;
    // Returns once now() has reached `deadline` (at once if it has).
    virtual void sleep_until(time_point deadline) const = 0;
};

class SteadyClock final : public MonotonicClock {
  public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    void sleep_until(time_point deadline) const override;
};

}  // namespace zelvo_platform
