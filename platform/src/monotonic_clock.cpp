#include "platform/monotonic_clock.hpp"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace zelvo_platform {

namespace {

// A condition variable whose timed waits are measured on CLOCK_MONOTONIC,
// through pthread_cond_timedwait. libstdc++'s own steady-clock waits go
// through pthread_cond_clockwait instead, which a shifted clock preloaded
// into the process (libfaketime, as the end-to-end suite runs the agent)
// does not see: the deadline would come from the shifted clock and the wait
// from the real one. This wait is intercepted with the clock, so the
// schedule speeds up with it, and without a preload it is the same
// CLOCK_MONOTONIC wait as before.
class MonotonicCondition {
  public:
    // The set-up cannot fail on Linux for these arguments; should it ever,
    // a wait on the wrong clock or an unset condition would hang a task
    // silently, so the process stops at once and says why.
    MonotonicCondition() {
        pthread_condattr_t attributes;
        require(pthread_condattr_init(&attributes), "pthread_condattr_init");
        require(pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC),
                "pthread_condattr_setclock(CLOCK_MONOTONIC)");
        require(pthread_cond_init(&condition_, &attributes), "pthread_cond_init");
        pthread_condattr_destroy(&attributes);
    }
    ~MonotonicCondition() {
        pthread_cond_destroy(&condition_);
        pthread_mutex_destroy(&mutex_);
    }
    MonotonicCondition(const MonotonicCondition&) = delete;
    MonotonicCondition& operator=(const MonotonicCondition&) = delete;

    void signal() {
        pthread_mutex_lock(&mutex_);
        signalled_ = true;
        pthread_cond_broadcast(&condition_);
        pthread_mutex_unlock(&mutex_);
    }

    // Waits until `deadline` on CLOCK_MONOTONIC or until signal(), whichever
    // comes first; true when signalled.
    bool wait_until(const timespec& deadline) {
        pthread_mutex_lock(&mutex_);
        int result = 0;
        while (!signalled_ && result != ETIMEDOUT) {
            result = pthread_cond_timedwait(&condition_, &mutex_, &deadline);
        }
        const bool signalled = signalled_;
        pthread_mutex_unlock(&mutex_);
        return signalled;
    }

  private:
    static void require(int result, const char* call) {
        if (result != 0) {
            std::fprintf(stderr, "monotonic clock: %s failed: %s\n", call, std::strerror(result));
            std::abort();
        }
    }

    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t condition_;
    bool signalled_ = false;
};

// steady_clock reads CLOCK_MONOTONIC, so its time points convert directly.
timespec to_timespec(MonotonicClock::time_point at) {
    const auto since_epoch = at.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    timespec value{};
    value.tv_sec = static_cast<std::time_t>(seconds.count());
    value.tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count());
    return value;
}

}  // namespace

bool SteadyClock::sleep_until(time_point deadline, std::stop_token stop) const {
    // Nothing but a stop request signals the condition: the wait ends at the
    // deadline or at the request, whichever comes first. A deadline that
    // has not come yet (a wake-up before it, as a shifted clock may give)
    // is waited for again.
    MonotonicCondition stopped;
    const std::stop_callback on_stop(stop, [&stopped] { stopped.signal(); });
    while (!stop.stop_requested() && now() < deadline) {
        if (stopped.wait_until(to_timespec(deadline))) {
            break;
        }
    }
    return !stop.stop_requested();
}

}  // namespace zelvo_platform
