// The start splay: a fleet of agents that start together (power back, a
// provider back) should not knock in step for ever. With ZELVO_START_SPLAY
// set to a whole number of seconds, service mode waits a random time in
// [0, that many seconds) before its first network request, as if it had been
// started that much later; its schedule runs fixed-rate from there.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include <optional>
#include "platform/record_text.hpp"

namespace zelvo_system_stats {

inline constexpr const char* kStartSplayVariable = "ZELVO_START_SPLAY";
// The largest splay accepted: a day.
inline constexpr std::chrono::seconds kMaxStartSplay{86400};

// The setting holds something other than a whole number of seconds from 0
// to kMaxStartSplay.
class StartSplayError : public zelvo_platform::RecordDiagnostic<StartSplayError> {
  public:
    explicit StartSplayError(std::string value) : value_(std::move(value)) {}
    // ZELVO_START_SPLAY must be a whole number of seconds from 0 to 86400, not "10s"
    std::string display() const;
    // InvalidStartSplay { variable: "ZELVO_START_SPLAY", value: "10s", max: 86400 }
    zelvo_platform::Record to_record() const;

  private:
    // The value quoted when it is a short attempt at a number, otherwise
    // only its length: "a text of 41 bytes (not shown)".
    std::string shown_value() const;

    std::string value_;
};

// The splay bound from the value of ZELVO_START_SPLAY: zero when the
// variable is unset or "0". Digits only (no sign, no unit, no spaces).
[[nodiscard]] std::expected<std::chrono::seconds, StartSplayError> start_splay_from(
    const std::optional<std::string>& value);

// A wait in [0, bound) at millisecond resolution, from `random`: a uniformly
// random 64-bit number. Zero for a zero bound.
std::chrono::milliseconds splay_wait(std::chrono::seconds bound, std::uint64_t random);

}  // namespace zelvo_system_stats
