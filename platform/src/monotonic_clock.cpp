#include "platform/monotonic_clock.hpp"

#include <thread>

namespace zelvo_platform {

void SteadyClock::sleep_until(time_point deadline) const {
    std::this_thread::sleep_until(deadline);
}

}  // namespace zelvo_platform
