// Shifts the wall clock of the program it is preloaded into by
// ZELVO_CLOCK_SHIFT seconds (tests/past_2038.sh): clock_gettime
// (CLOCK_REALTIME and its coarse form), gettimeofday and time, and on 32-bit
// architectures with a 64-bit time_t glibc's __clock_gettime64,
// __gettimeofday64 and __time64, which programs built for that time_t call
// instead. The monotonic clocks and file times are left as they are.
//
// libfaketime would do, but Debian 13's armhf build of it counts in 32 bits
// and wraps at 2038. This file is compiled without _TIME_BITS=64, so that
// its clock_gettime and time are the 32-bit ones and the 64-bit ones are
// defined apart.
#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>

namespace {

// glibc's struct __timespec64 and struct __timeval64 begin with a 64-bit
// count of seconds on every architecture.
struct Seconds64 {
    std::int64_t seconds;
};

std::int64_t shift() {
    static const std::int64_t value = [] {
        const char* text = std::getenv("ZELVO_CLOCK_SHIFT");
        return text ? std::strtoll(text, nullptr, 10) : 0;
    }();
    return value;
}

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

bool is_wall_clock(clockid_t clock) {
    return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE;
}

}  // namespace

extern "C" {

int clock_gettime(clockid_t clock, timespec* now) {
    static const auto real = next<int (*)(clockid_t, timespec*)>("clock_gettime");
    const int result = real(clock, now);
    if (result == 0 && is_wall_clock(clock))
        now->tv_sec += static_cast<time_t>(shift());
    return result;
}

int __clock_gettime64(clockid_t clock, void* now) {
    static const auto real = next<int (*)(clockid_t, void*)>("__clock_gettime64");
    const int result = real(clock, now);
    if (result == 0 && is_wall_clock(clock))
        static_cast<Seconds64*>(now)->seconds += shift();
    return result;
}

int gettimeofday(timeval* now, void* zone) {
    static const auto real = next<int (*)(timeval*, void*)>("gettimeofday");
    const int result = real(now, zone);
    if (result == 0 && now)
        now->tv_sec += static_cast<time_t>(shift());
    return result;
}

int __gettimeofday64(void* now, void* zone) {
    static const auto real = next<int (*)(void*, void*)>("__gettimeofday64");
    const int result = real(now, zone);
    if (result == 0 && now)
        static_cast<Seconds64*>(now)->seconds += shift();
    return result;
}

time_t time(time_t* out) {
    static const auto real = next<time_t (*)(time_t*)>("time");
    const time_t now = real(nullptr) + static_cast<time_t>(shift());
    if (out)
        *out = now;
    return now;
}

std::int64_t __time64(std::int64_t* out) {
    static const auto real = next<std::int64_t (*)(std::int64_t*)>("__time64");
    const std::int64_t now = real(nullptr) + shift();
    if (out)
        *out = now;
    return now;
}

}  // extern "C"
