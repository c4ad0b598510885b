// A monotonic clock for tests of the periodic work: it only moves when told
// to, and a sleep jumps to its deadline at once (unless a stop was
// requested).
#pragma once

#include <chrono>
#include <stop_token>

#include "platform/monotonic_clock.hpp"

namespace zelvo_test {

class FakeClock final : public zelvo_platform::MonotonicClock {
  public:
    FakeClock() = default;
    explicit FakeClock(time_point start) : start(start), now_(start) {}

    time_point now() const override { return now_; }
    bool sleep_until(time_point deadline, std::stop_token stop) const override {
        if (stop.stop_requested()) {
            return false;
        }
        if (deadline > now_) {
            now_ = deadline;
        }
        return true;
    }
    void advance(std::chrono::nanoseconds by) { now_ += by; }
    long seconds_since_start() const {
        return static_cast<long>(
            std::chrono::duration_cast<std::chrono::seconds>(now_ - start).count());
    }

    const time_point start{};

  private:
    mutable time_point now_ = start;
};

}  // namespace zelvo_test
