// Restarts that back off. A start-up that fails on the network (no answer
// in time, no connection, a 5xx or a 429 from a peer) ends the program as
// it always has, and the service manager starts it again RestartSec= (30 s)
// later. So that a device on a dead or hopeless link does not knock every
// 30 s for ever, each such failure is remembered in the state folder, in
// one small text file, "restart-backoff": how many starts in a row failed
// on the network, when the last one failed, and the earliest time the next
// start may make its first request. The next start waits until then (ready,
// the watchdog fed), before its first request.
//
// The interval from a failed start to the next grows with each failure in a
// row: 30 s after the first, twice as long after each further one, up to
// 48 min, plus a jitter of up to a quarter of that, drawn when the start
// fails, so that a fleet that failed together spreads out: at most 60 min.
// The wait counts from the failed start, so the service manager's own delay
// is part of it: the unit's RestartSec=30 leaves the agent the rest to
// wait, and a manager that grew its own delay would leave it less; the two
// never add up.
//
// A start-up that gets through removes the file, and the next failure starts
// again at 30 s. Nothing is written while every start gets through. Other
// failures (a broken identity file, a key the provider refuses, a directory
// without the service) keep the file as it is: they need an operator, who
// wants the mended device to come back at once, and a refusal is an answer,
// not a storm of connections left hanging.
//
// A file that cannot be read or makes no sense counts as none (one WARN): it
// never stops the agent, and it never makes a start wait longer than the
// longest interval.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_error.hpp"
#include "platform/io_error.hpp"
#include "platform/record_text.hpp"
#include "platform/utc_time.hpp"
#include "progress.hpp"
#include "state_folder.hpp"
#include "zelvo_oidc/discovery.hpp"
#include "zelvo_oidc/errors.hpp"
#include "zelvo_oidc/well_known.hpp"

namespace zelvo_system_stats {

struct StartupFailure;

inline constexpr const char* kRestartRecordFileName = "restart-backoff";
// The unit's RestartSec=: the interval after a first failure.
inline constexpr std::chrono::seconds kFirstRestartInterval{30};
// The longest interval before its jitter, and with it.
inline constexpr std::chrono::seconds kLongestRestartStep{2880};
inline constexpr std::chrono::seconds kLongestRestartInterval{3600};
// The record is a few lines; anything longer is not one.
inline constexpr std::size_t kRestartRecordMaxBytes = 256;

// Whether a failed request may pass by itself: no answer within the time
// limit, no connection (nothing listening, the name not resolved, a proxy
// that failed, a connection cut or a handshake that broke off), or an answer
// with a 5xx status, 408 or 429. An untrusted certificate, a 4xx answer and
// a body that makes no sense are answers that stay the same.
[[nodiscard]] bool is_network_failure(const zelvo_platform::http::Error& error);
// Discovery's request or status failures, by the rule above.
[[nodiscard]] bool is_network_failure(const zelvo_oidc::DiscoveryError& error);
// The token request's failures, by the rule above; a refusal that names the
// provider's reason (invalid_client) is an answer.
[[nodiscard]] bool is_network_failure(const zelvo_oidc::DeviceError& error);
// The directory's request failures, by the rule above.
[[nodiscard]] bool is_network_failure(const zelvo_oidc::WellKnownApplicationsError& error);

// What the state folder remembers of the starts that failed on the network.
struct FailedStarts {
    // How many starts in a row failed on the network (1 or more).
    std::uint32_t count = 0;
    // When the last one failed, and the earliest time the next start may
    // make its first request.
    zelvo_platform::UtcTime failed_at{};
    zelvo_platform::UtcTime next_start{};

    friend bool operator==(const FailedStarts&, const FailedStarts&) = default;
};

// The interval from the `count`th failed start in a row (1 or more) to the
// next start: kFirstRestartInterval doubled for each failure after the
// first, at most kLongestRestartStep, plus up to a quarter of that drawn from
// `random` (a uniformly random 64-bit number): 30 to 37.5 s after the first
// failure, 60 to 75 s after the second, 48 to 60 min from the eighth on.
[[nodiscard]] std::chrono::milliseconds restart_interval(std::uint32_t count, std::uint64_t random);

// The record after a start that failed on the network at `now`, following
// `before` (none: the first failure in a row).
[[nodiscard]] FailedStarts after_failed_start(const std::optional<FailedStarts>& before,
                                              zelvo_platform::UtcTime now, std::uint64_t random);

// How long a start at `now` waits before its first request: until
// `next_start`, none once it has passed, and never longer than
// kLongestRestartInterval (a clock set back, a record from the future).
[[nodiscard]] std::chrono::milliseconds restart_wait(const FailedStarts& record,
                                                     zelvo_platform::UtcTime now);

// The record's text: a first line naming the format, then one "name value"
// line each, times in nanoseconds since the epoch (UTC):
//   zelvo-system-stats restart back-off 1
//   failed-starts 3
//   failed-at 1767571200000000000
//   next-start 1767571440000000000
[[nodiscard]] std::string restart_record_text(const FailedStarts& record);
// The record in `text`, or none when it is not one exactly as above (a
// count of 0, a next start before the failure).
[[nodiscard]] std::optional<FailedStarts> parse_restart_record(std::string_view text);

// The record in the state folder `folder` (opened and judged as the
// outbox's, for this user): none when there is no file. Errors: the folder
// is not fit, the file cannot be read or is not a regular file (a link is
// not followed), or is no record (kind InvalidData, "cannot use ...: not a
// restart record").
[[nodiscard]] std::expected<std::optional<FailedStarts>, StateFolderError> read_restart_record(
    const std::filesystem::path& folder);
// Writes `record` to `folder`: to "restart-backoff.new", flushed, then
// renamed over the record, so that a cut leaves the old record or the new.
[[nodiscard]] std::expected<void, StateFolderError> write_restart_record(
    const std::filesystem::path& folder, const FailedStarts& record);
// Removes the record from `folder`; no file is no error.
[[nodiscard]] std::expected<void, StateFolderError> remove_restart_record(
    const std::filesystem::path& folder);

// Service mode's side of the back-off: the record as the start found it.
class RestartBackoff {
  public:
    struct Sources {
        // Where the record lives; none: no back-off (nothing is remembered).
        std::optional<std::filesystem::path> state_folder;
        zelvo_platform::UtcClock wall_clock = zelvo_platform::utc_now;
        // Uniformly random 64-bit numbers, for the jitter.
        std::function<std::uint64_t()> random;
    };

    // No folder: never waits, never writes.
    RestartBackoff() = default;
    // Reads the record from the state folder; one that cannot be read or is
    // damaged counts as none, with one WARN.
    explicit RestartBackoff(Sources sources);

    // How long this start waits before its first request, counted now.
    [[nodiscard]] std::chrono::milliseconds wait() const;
    // What the start found: how many starts in a row failed before it.
    [[nodiscard]] std::uint32_t failed_starts() const { return found_ ? found_->count : 0; }
    // Start-up failed with `failure`: when it failed on the network, the
    // record grows by one failure (a WARN when it cannot be written); any
    // other failure leaves the record as it is.
    void start_failed(const StartupFailure& failure) const;
    // Start-up got through: the record goes, when the start found one.
    void start_succeeded() const;

  private:
    Sources sources_;
    std::optional<FailedStarts> found_;
};

// The stage of the wait: "waiting 241 s (restart back-off after 3 failed
// starts)", the wait in whole seconds rounded up; the wait plus the margin.
[[nodiscard]] StartupStage restart_backoff_stage(std::chrono::milliseconds wait,
                                                 std::uint32_t failed_starts);

}  // namespace zelvo_system_stats
