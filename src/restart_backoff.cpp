/*
 * Spaces out the starts of a service that keeps failing on the network, by keeping the number of
 * failed starts in a row and the earliest next start in a small file in the state folder.
 * RestartBackoff reads that record once, when constructed; wait() turns it into a delay,
 * start_failed() writes its successor and start_succeeded() removes it. The is_network_failure
 * overloads tell failures that may pass with time from those that waiting does not mend. Without a
 * state folder nothing is read or written and the wait is zero.
 */
#include "restart_backoff.hpp"

#include <algorithm>
#include <charconv>
#include <random>

#include "log_target.hpp"
#include "platform/log.hpp"
#include "startup_steps.hpp"

namespace zelvo_system_stats {

namespace {

namespace http = zelvo_platform::http;
using zelvo_platform::IoError;
using zelvo_platform::UtcTime;

// The parser compares this line as a whole, so a changed text makes records already on disk
// unreadable, and the next start counts as one without failed starts.
constexpr std::string_view kFormatLine = "zelvo-system-stats restart back-off 1";
constexpr const char* kNewFileName = "restart-backoff.new";

}  // namespace

bool is_network_failure(const http::Error& error) {
    switch (error.kind()) {
        case http::Error::Kind::Request:
            // Only a certificate the device does not trust stays as it is;
            // a proxy that answered with a status is judged by that status.
            if (error.failure() == http::Error::Failure::Certificate)
                return false;
            // A proxy's 407 is thus no network failure, while its 503 is one. A proxy failure with
            // status 0 brought no answer and counts as a network failure below.
            if (error.failure() == http::Error::Failure::Proxy && error.proxy_status() != 0)
                return error.proxy_status() >= 500 || error.proxy_status() == 429 ||
                       error.proxy_status() == 408;
            return true;
        case http::Error::Kind::Status:
            return error.status() >= 500 || error.status() == 429 || error.status() == 408;
        // Named one by one instead of under a default, so that a compiler can point out a kind
        // added later.
        case http::Error::Kind::Builder:
        case http::Error::Kind::Redirect:
        case http::Error::Kind::Decode:
            break;
    }
    return false;
}

bool is_network_failure(const zelvo_oidc::DiscoveryError& error) {
    using Error = zelvo_oidc::DiscoveryError;
    if (const auto* request = error.get_if<Error::Request>())
        return is_network_failure(request->error);
    if (const auto* status = error.get_if<Error::Status>())
        return is_network_failure(status->error);
    return false;
}

bool is_network_failure(const zelvo_oidc::DeviceError& error) {
    const auto* request = error.get_if<zelvo_oidc::DeviceError::TokenRequest>();
    // A reason given by the provider overrules the status: even a 503 is then no network failure.
    return request != nullptr && !request->provider_reason && is_network_failure(request->error);
}

bool is_network_failure(const zelvo_oidc::WellKnownApplicationsError& error) {
    const auto* request = error.get_if<zelvo_oidc::WellKnownApplicationsError::RequestError>();
    return request != nullptr && is_network_failure(request->error);
}

// The step doubles with each failed start after the first: a count of 3 gives four times the first
// interval, unless the longest step is reached sooner. A count of 0 gives the same as 1.
std::chrono::milliseconds restart_interval(std::uint32_t count, std::uint64_t random) {
    using std::chrono::milliseconds;
    const milliseconds longest = kLongestRestartStep;
    milliseconds step = kFirstRestartInterval;
    // Stopping at the longest step also keeps a huge count from overflowing the step or looping
    // for long.
    for (std::uint32_t i = 1; i < count && step < longest; ++i)
        step *= 2;
    step = std::min(step, longest);
    // Up to a quarter of the step is added on top: 60000 ms gets 0 to 15000 ms more, so the result
    // can exceed the longest step. The 1 makes the full quarter reachable and keeps the divisor
    // above zero for steps under 4 ms.
    const auto jitter_range = static_cast<std::uint64_t>(step.count() / 4) + 1;
    return step + milliseconds{static_cast<std::int64_t>(random % jitter_range)};
}

FailedStarts after_failed_start(const std::optional<FailedStarts>& before, UtcTime now,
                                std::uint64_t random) {
    // The cap is applied before adding, so the count stays at 1000001 instead of wrapping round to
    // 0, which the parser refuses.
    const std::uint32_t count =
        before ? std::min(before->count, std::uint32_t{1000000}) + 1 : std::uint32_t{1};
    return FailedStarts{count, now, now + restart_interval(count, random)};
}

std::chrono::milliseconds restart_wait(const FailedStarts& record, UtcTime now) {
    if (record.next_start <= now)
        return std::chrono::milliseconds{0};
    // Rounded up so that the wait does not end just before the recorded time: 1.2 ms left becomes
    // 2 ms.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(record.next_start - now);
    // The bound matters when the wall clock was set back after the record was written: a next
    // start that now seems days away still costs no more than the longest interval.
    return std::min<std::chrono::milliseconds>(left, kLongestRestartInterval);
}

// parse_restart_record expects exactly these lines in this order and takes both times as
// nanoseconds since the epoch, so the two functions must change together.
std::string restart_record_text(const FailedStarts& record) {
    return std::string(kFormatLine) + "\nfailed-starts " + std::to_string(record.count) +
           "\nfailed-at " + std::to_string(record.failed_at.time_since_epoch().count()) +
           "\nnext-start " + std::to_string(record.next_start.time_since_epoch().count()) + "\n";
}

namespace {

// "NAME DIGITS\n" at the start of `text`, the number taken and the line
// dropped; digits only, an optional minus sign for times before the epoch.
template <typename Number>
bool take_line(std::string_view& text, std::string_view name, Number& value) {
    // The size is checked before the character after the name is looked at; that character must be
    // a space, so a longer name with the same beginning does not match.
    if (!text.starts_with(name) || text.size() <= name.size() || text[name.size()] != ' ')
        return false;
    // From here on a failure leaves `text` partly consumed, so the caller has to give up on the
    // whole record.
    text.remove_prefix(name.size() + 1);
    const auto end = text.find('\n');
    if (end == std::string_view::npos || end == 0 || text[0] == '+')
        return false;
    const char* first = text.data();
    const auto [ptr, error] = std::from_chars(first, first + end, value);
    // The number must fill the line and fit its type: "12x" is refused, and so is 4294967296 for
    // the 32-bit count, rather than being cut short.
    if (error != std::errc{} || ptr != first + end)
        return false;
    text.remove_prefix(end + 1);
    return true;
}

}  // namespace

std::optional<FailedStarts> parse_restart_record(std::string_view text) {
    if (!text.starts_with(kFormatLine) || text.size() <= kFormatLine.size() ||
        text[kFormatLine.size()] != '\n')
        return std::nullopt;
    text.remove_prefix(kFormatLine.size() + 1);
    FailedStarts record;
    std::int64_t failed_at = 0;
    std::int64_t next_start = 0;
    // All or nothing: a missing, reordered or additional line, a count of 0 or a next start before
    // the failure makes the whole record unusable. The checks run left to right, each call taking
    // its line off the front.
    if (!take_line(text, "failed-starts", record.count) ||
        !take_line(text, "failed-at", failed_at) || !take_line(text, "next-start", next_start) ||
        !text.empty() || record.count == 0 || next_start < failed_at)
        return std::nullopt;
    record.failed_at = UtcTime{std::chrono::nanoseconds{failed_at}};
    record.next_start = UtcTime{std::chrono::nanoseconds{next_start}};
    return record;
}

std::expected<std::optional<FailedStarts>, StateFolderError> read_restart_record(
    const std::filesystem::path& folder) {
    auto opened = StateFolder::open(folder, FolderOwner::this_user());
    if (!opened)
        return std::unexpected(std::move(opened.error()));
    auto bytes = opened->read(kRestartRecordFileName, kRestartRecordMaxBytes + 1);
    if (!bytes)
        return std::unexpected(std::move(bytes.error()));
    // The outer result tells whether reading worked, the inner one whether there was anything to
    // read. No record is a normal outcome and differs from an unusable one, which is an error.
    if (!*bytes)
        return std::nullopt;
    auto record = parse_restart_record(**bytes);
    if (!record)
        return std::unexpected(StateFolderError(
            "cannot use " + (folder / kRestartRecordFileName).string(),
            IoError::custom(zelvo_platform::IoKind::InvalidData, "not a restart record")));
    return record;
}

std::expected<void, StateFolderError> write_restart_record(const std::filesystem::path& folder,
                                                           const FailedStarts& record) {
    auto opened = StateFolder::open(folder, FolderOwner::this_user());
    if (!opened)
        return std::unexpected(std::move(opened.error()));
    return opened->replace(kRestartRecordFileName, kNewFileName, restart_record_text(record));
}

std::expected<void, StateFolderError> remove_restart_record(const std::filesystem::path& folder) {
    auto opened = StateFolder::open(folder, FolderOwner::this_user());
    if (!opened)
        return std::unexpected(std::move(opened.error()));
    return opened->remove(kRestartRecordFileName);
}

// A record that cannot be read does not stop the start: it is logged and found_ stays empty, so
// the next network failure is counted as the first.
RestartBackoff::RestartBackoff(Sources sources) : sources_(std::move(sources)) {
    if (!sources_.state_folder)
        return;
    auto found = read_restart_record(*sources_.state_folder);
    if (found) {
        found_ = *found;
        return;
    }
    ZELVO_LOG(Warn, kLogTarget,
              found.error().display() + "; the start counts as one without failed starts");
}

std::chrono::milliseconds RestartBackoff::wait() const {
    if (!found_)
        return std::chrono::milliseconds{0};
    // Measured against the clock at each call, so a later call gives a shorter wait.
    return restart_wait(*found_, sources_.wall_clock());
}

void RestartBackoff::start_failed(const StartupFailure& failure) const {
    // Another kind of failure leaves an existing record as it is: the count neither grows nor
    // starts again.
    if (!sources_.state_folder || !failure.network)
        return;
    // Without a random source the added jitter is zero.
    const std::uint64_t random = sources_.random ? sources_.random() : 0;
    // Counts on from the record found at construction, which is not updated here, so a second call
    // in the same run writes the same count again.
    FailedStarts record = after_failed_start(found_, sources_.wall_clock(), random);
    // A peer that asked to be left alone longer (Retry-After) is not asked
    // sooner; the wait stays within the longest interval all the same.
    record.next_start = std::max(record.next_start, record.failed_at + failure.retry_after);
    if (auto written = write_restart_record(*sources_.state_folder, record); !written) {
        ZELVO_LOG(Warn, kLogTarget,
                  written.error().display() + "; the next start will not wait for the network");
        return;
    }
    ZELVO_LOG(Debug, kLogTarget,
              std::to_string(record.count) +
                  " failed starts in a row; the next makes its first request in " +
                  std::to_string(
                      std::chrono::ceil<std::chrono::seconds>(record.next_start - record.failed_at)
                          .count()) +
                  " s at the earliest");
}

void RestartBackoff::start_succeeded() const {
    // With no record found at construction there is nothing to remove, and the folder is not
    // opened.
    if (!sources_.state_folder || !found_)
        return;
    // If removing fails the old record stays, and a later failed start counts on from it.
    if (auto removed = remove_restart_record(*sources_.state_folder); !removed)
        ZELVO_LOG(Warn, kLogTarget, removed.error().display());
}

// For 1500 ms after 1 failed start the text is "waiting 2 s (restart back-off after 1 failed
// start)" and the limit 11500 ms, from the exact wait plus the margin.
StartupStage restart_backoff_stage(std::chrono::milliseconds wait, std::uint32_t failed_starts) {
    const auto whole_seconds = std::chrono::ceil<std::chrono::seconds>(wait);
    return StartupStage{"waiting " + std::to_string(whole_seconds.count()) +
                            " s (restart back-off after " + std::to_string(failed_starts) +
                            (failed_starts == 1 ? " failed start)" : " failed starts)"),
                        wait + kStartupStageMargin};
}

}  // namespace zelvo_system_stats
