// The wall clock as a value: code that stamps times takes a `UtcClock`
// parameter whose default reads the system's real-time clock, so a caller
// (or a test) can hand in a fixed reading instead.
#pragma once

#include <chrono>
#include <functional>

namespace zelvo_platform {

// A UTC calendar time with nanosecond resolution (leap seconds not counted).
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// Gives the current UTC time each time it is called.
using UtcClock = std::function<UtcTime()>;

// The system's real-time clock.
inline UtcTime utc_now() {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace zelvo_platform
