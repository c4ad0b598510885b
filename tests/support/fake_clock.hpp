// A monotonic clock for tests of the periodic work: it only moves when told
// to. What a sleep does is chosen when the clock is made:
// - Sleeps::Jump (the default), for code driven on the test's own thread: a
//   sleep jumps to its deadline at once (unless a stop was requested);
// - Sleeps::Wait, for code on threads of its own: a sleeper waits until the
//   test advances the clock to its deadline or its stop is requested, and
//   the test can wait until a number of sleepers all wait for deadlines
//   still ahead (then the code has nothing left to do until the clock moves).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stop_token>

#include "platform/monotonic_clock.hpp"

namespace zelvo_test {

class FakeClock final : public zelvo_platform::MonotonicClock {
  public:
    enum class Sleeps { Jump, Wait };

    explicit FakeClock(Sleeps sleeps = Sleeps::Jump) : sleeps_(sleeps) {}
    explicit FakeClock(time_point start) : start(start), now_(start) {}

    time_point now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    bool sleep_until(time_point deadline, std::stop_token stop) const override {
        std::unique_lock lock(mutex_);
        if (sleeps_ == Sleeps::Jump) {
            if (stop.stop_requested()) {
                return false;
            }
            if (deadline > now_) {
                now_ = deadline;
            }
            return true;
        }
        const auto me = sleepers_.insert(deadline);
        changed_.notify_all();
        const bool reached = changed_.wait(lock, stop, [&] { return now_ >= deadline; });
        sleepers_.erase(me);
        changed_.notify_all();
        return reached;
    }

    void advance(std::chrono::nanoseconds by) {
        std::lock_guard lock(mutex_);
        now_ += by;
        changed_.notify_all();
    }
    long seconds_since_start() const {
        return static_cast<long>(
            std::chrono::duration_cast<std::chrono::seconds>(now() - start).count());
    }

    // Sleeps::Wait: whether `count` sleepers came to wait, all for deadlines
    // still ahead, within a minute.
    bool wait_for_idle_sleepers(std::size_t count) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::minutes(1), [&] {
            return sleepers_.size() == count && sleepers_.upper_bound(now_) == sleepers_.begin();
        });
    }
    // Sleeps::Wait: how many wait now.
    std::size_t sleepers() const {
        std::lock_guard lock(mutex_);
        return sleepers_.size();
    }

    const time_point start{};

  private:
    const Sleeps sleeps_ = Sleeps::Jump;
    mutable std::mutex mutex_;
    mutable std::condition_variable_any changed_;
    mutable std::multiset<time_point> sleepers_;
    mutable time_point now_ = start;
};

}  // namespace zelvo_test
