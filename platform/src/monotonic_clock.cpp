#include "platform/monotonic_clock.hpp"

#include <condition_variable>
#include <mutex>

namespace zelvo_platform {

bool SteadyClock::sleep_until(time_point deadline, std::stop_token stop) const {
    // Nothing but a stop request notifies this condition: the wait ends at
    // the deadline or at the request, whichever comes first.
    std::mutex mutex;
    std::condition_variable_any stopped;
    std::unique_lock lock(mutex);
    (void)stopped.wait_until(lock, stop, deadline, [&] { return stop.stop_requested(); });
    return !stop.stop_requested();
}

}  // namespace zelvo_platform
