/*
 * Checks the growing pause between failed starts of the service, from the rule for one error up to
 * the object service mode uses. is_network_failure decides whether a failure may pass,
 * restart_interval and after_failed_start turn a count into the time of the next start, and the
 * record file carries that from one process to the next. RestartBackoff joins these: it reads the
 * record when it is constructed, tells how long to wait, and then takes either start_failed or
 * start_succeeded. Clocks and random numbers are passed in, so the expected times are exact.
 */
#include "restart_backoff.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <limits>

#include "platform/log.hpp"
#include "startup_steps.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace zelvo_system_stats;
namespace http = zelvo_platform::http;
using zelvo_platform::UtcTime;

const std::string kUrl = "https://id.example/oidc/token";

// The last argument marks the request as timed out, which sets it apart from the errors that
// failing() makes.
http::Error timed_out() {
    return http::Error::request(kUrl, "operation timed out", true);
}
// A proxy_status of 0 stands for a proxy that gave no answer. With a status, that number decides:
// 502 may pass, 403 will not.
http::Error failing(http::Error::Failure failure, int proxy_status = 0) {
    return http::Error::request(kUrl, "cause").with_failure(failure, proxy_status);
}

// Which failed requests may pass by themselves. Each wrapping error type
// follows the rule of its request, except where the peer gave an answer of
// its own (the provider's OAuth refusal, a document that makes no sense).
TEST(RestartBackoff, NetworkFailuresAreThoseThatMayPassByThemselves) {
    using Failure = http::Error::Failure;
    // What counts is whether the same request could succeed later with nothing changed on the
    // device. A refused connection or a 503 could. An untrusted certificate, a 404 or a malformed
    // URL gives the same result again, and must not lengthen the back-off.
    const struct {
        const char* name;
        http::Error error;
        bool network;
    } requests[] = {
        {"time limit", timed_out(), true},
        {"connection refused", failing(Failure::NoConnection), true},
        {"name not resolved", failing(Failure::HostNotFound), true},
        {"handshake broken off", failing(Failure::Tls), true},
        {"connection cut mid-way", failing(Failure::Unknown), true},
        {"proxy unreachable", failing(Failure::Proxy), true},
        {"proxy: bad gateway", failing(Failure::Proxy, 502), true},
        {"proxy: forbidden", failing(Failure::Proxy, 403), false},
        {"untrusted certificate", failing(Failure::Certificate), false},
        {"503", http::Error::status_code(kUrl, 503), true},
        {"500", http::Error::status_code(kUrl, 500), true},
        {"429", http::Error::status_code(kUrl, 429), true},
        {"408", http::Error::status_code(kUrl, 408), true},
        {"404", http::Error::status_code(kUrl, 404), false},
        {"401", http::Error::status_code(kUrl, 401), false},
        {"a body that does not decode", http::Error::decode("expected value"), false},
        {"a redirect", http::Error::redirect(kUrl, "too many"), false},
        {"a request that cannot be built", http::Error::builder(kUrl, "bad URL"), false},
    };
    for (const auto& c : requests) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_network_failure(c.error), c.network);
        // The same error is put into each wrapping type in turn, so a wrapper that forgets to ask
        // its inner request fails here under the name of the case.
        EXPECT_EQ(is_network_failure(
                      zelvo_oidc::DiscoveryError(zelvo_oidc::DiscoveryError::Request{c.error})),
                  c.network);
        EXPECT_EQ(is_network_failure(
                      zelvo_oidc::DeviceError(zelvo_oidc::DeviceError::TokenRequest{c.error})),
                  c.network);
        EXPECT_EQ(is_network_failure(zelvo_oidc::WellKnownApplicationsError(
                      zelvo_oidc::WellKnownApplicationsError::RequestError{c.error})),
                  c.network);
    }

    // Discovery has a separate alternative for a status answer, which the loop above does not
    // reach.
    const http::Error status_503 = http::Error::status_code(kUrl, 503);
    EXPECT_TRUE(is_network_failure(
        zelvo_oidc::DiscoveryError(zelvo_oidc::DiscoveryError::Status{status_503})));
    // Answers that stay the same however often they are asked for.
    EXPECT_FALSE(is_network_failure(zelvo_oidc::DeviceError(zelvo_oidc::DeviceError::TokenRequest{
        http::Error::status_code(kUrl, 401), "invalid_client \"unknown key\""})));
    // The answer did arrive and its content is wrong, so there is no failed request to judge by.
    EXPECT_FALSE(is_network_failure(
        zelvo_oidc::DeviceError(zelvo_oidc::DeviceError::InvalidResponse{"no access_token"})));
    EXPECT_FALSE(is_network_failure(zelvo_oidc::DiscoveryError(
        zelvo_oidc::DiscoveryError::IssuerMismatch{"https://a.example", "https://b.example"})));
    EXPECT_FALSE(is_network_failure(zelvo_oidc::WellKnownApplicationsError(
        zelvo_oidc::WellKnownApplicationsError::NotFound{})));
}

// 30 s after the first failure, doubling up to 48 min, each with up to a
// quarter more of jitter: never under the unit's RestartSec=, never over an
// hour, however many failures and whatever the random number.
TEST(RestartBackoff, TheIntervalDoublesFrom30sToAnHourWithAQuarterOfJitter) {
    // The largest random number would overflow if it were added to the step before being reduced
    // to the jitter's range.
    constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
    // The seventh step is 1920 s and doubling it would give 3840 s, so the eighth stops at 2880 s.
    // The largest count shows that the doubling does not overflow or wrap back to a short step.
    const struct {
        std::uint32_t count;
        std::chrono::milliseconds step;
    } cases[] = {
        {1, 30s},   {2, 60s},
        {3, 120s},  {4, 240s},
        {5, 480s},  {6, 960s},
        {7, 1920s}, {8, 2880s},
        {9, 2880s}, {std::numeric_limits<std::uint32_t>::max(), 2880s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        // A random number of 0 means no jitter, which the tests of RestartBackoff below rely on
        // for exact times.
        EXPECT_EQ(restart_interval(c.count, 0), c.step);
        // The random number's range maps onto [step, step + step / 4].
        const std::uint64_t top = static_cast<std::uint64_t>(c.step.count() / 4);
        // For the 30 s step the top is 7500 ms, so the longest first interval is 37.5 s. The top
        // value itself is still within the range.
        EXPECT_EQ(restart_interval(c.count, top), c.step + c.step / 4);
        // One past the top starts over at no jitter: the number is reduced modulo step / 4 + 1,
        // which is 7501 for the first step.
        EXPECT_EQ(restart_interval(c.count, top + 1), c.step);
        EXPECT_GE(restart_interval(c.count, kMost), c.step);
        EXPECT_LE(restart_interval(c.count, kMost), c.step + c.step / 4);
    }
    // A quarter of 2880 s is 720000 ms, and 2880 s + 720 s is exactly the hour that no interval
    // may exceed.
    EXPECT_EQ(restart_interval(8, 720000), kLongestRestartInterval);
}

TEST(RestartBackoff, EachFailedStartGrowsTheRecordFromTheTimeItFailed) {
    const UtcTime t0{std::chrono::seconds{1767571200}};
    const FailedStarts first = after_failed_start(std::nullopt, t0, 0);
    // The fields are the number of failed starts, the time of the last failure and the earliest
    // time of the next start.
    EXPECT_EQ(first, (FailedStarts{1, t0, t0 + 30s}));
    const FailedStarts second = after_failed_start(first, t0 + 35s, 7000);
    // The second step is 60 s and 7000 ms lies within its 15 s of jitter, hence 67 s. They count
    // from the second failure at t0 + 35 s, not from the next start the first record had planned.
    EXPECT_EQ(second, (FailedStarts{2, t0 + 35s, t0 + 35s + 67s}));
}

// The wait counts from the failed start: the time the service manager and
// the new process took is part of it.
TEST(RestartBackoff, TheWaitIsWhatIsLeftUntilTheNextStartAndNeverOverAnHour) {
    const UtcTime failed{std::chrono::seconds{1767571200}};
    // Three failures without jitter give 120 s, so the next start is due at failed + 120 s.
    const FailedStarts record{3, failed, failed + 120s};
    // What is left never goes below zero, and a part of a millisecond is rounded up so that the
    // start does not come too early. With the clock a day back, 24 h and 120 s would be left, and
    // the limit of an hour keeps the service from waiting that long.
    const struct {
        const char* name;
        UtcTime now;
        std::chrono::milliseconds wait;
    } cases[] = {
        {"right after the failure", failed, 120s},
        {"after systemd 252's 30 s", failed + 30s, 90s},
        {"after a longer delay of systemd's own", failed + 150s, 0s},
        {"at the very time", failed + 120s, 0s},
        {"a part of a millisecond before it", failed + 120s - 1ns, 1ms},
        {"the clock set back a day", failed - 24h, kLongestRestartInterval},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(restart_wait(record, c.now), c.wait) << c.name;
    }
}

TEST(RestartBackoff, TheRecordTextReadsBackAndAnythingElseIsNoRecord) {
    // The two times lie 240 s apart, more than three failures would give even with full jitter.
    // The parser does not hold the times against the schedule, only against each other.
    const FailedStarts record{3, UtcTime{std::chrono::nanoseconds{1767571200123456789}},
                              UtcTime{std::chrono::nanoseconds{1767571440123456789}}};
    const std::string text = restart_record_text(record);
    // The exact text is pinned because a record written by one build may be read by another. Times
    // are whole nanoseconds since the epoch, and each line ends with a newline.
    EXPECT_EQ(text,
              "zelvo-system-stats restart back-off 1\nfailed-starts 3\n"
              "failed-at 1767571200123456789\nnext-start 1767571440123456789\n");
    EXPECT_EQ(parse_restart_record(text), record);
    // Before the epoch (a clock that was never set) reads back too.
    const FailedStarts early{1, UtcTime{-30s}, UtcTime{0s}};
    // A minus sign is accepted in a time, while the damaged cases below refuse it in the count.
    EXPECT_EQ(parse_restart_record(restart_record_text(early)), early);

    // A correct first line, so that the cases built on it fail for the damage they name and not
    // for the heading.
    const std::string head = "zelvo-system-stats restart back-off 1\n";
    // The final newline is what shows that a number is complete: "next-start 2" without it could
    // be the beginning of a longer one. 4294967296 is 2^32, one more than the 32-bit count can
    // hold, and must be refused, not wrapped to 0.
    const struct {
        const char* name;
        // Has to be a std::string for the case with a NUL byte. That case also needs the `s`
        // suffix on its literal: as a plain C string it would end at the NUL and test a cut text
        // instead.
        std::string text;
    } damaged[] = {
        {"empty", ""},
        {"cut in the first line", "zelvo-system-stats rest"},
        {"another format version",
         "zelvo-system-stats restart back-off 2\nfailed-starts 3\n"
         "failed-at 1\nnext-start 2\n"},
        {"cut after a line", head + "failed-starts 3\n"},
        {"cut in a number", head + "failed-starts 3\nfailed-at 1\nnext-start 2"},
        {"no failures", head + "failed-starts 0\nfailed-at 1\nnext-start 2\n"},
        {"a negative count", head + "failed-starts -3\nfailed-at 1\nnext-start 2\n"},
        {"a count past 32 bits", head + "failed-starts 4294967296\nfailed-at 1\nnext-start 2\n"},
        {"a time past 64 bits", head + "failed-starts 1\nfailed-at 1\nnext-start "
                                       "99999999999999999999\n"},
        {"a sign", head + "failed-starts +3\nfailed-at 1\nnext-start 2\n"},
        {"a unit", head + "failed-starts 3\nfailed-at 1s\nnext-start 2\n"},
        {"lines in another order", head + "failed-at 1\nfailed-starts 3\nnext-start 2\n"},
        {"a line more", head + "failed-starts 3\nfailed-at 1\nnext-start 2\nextra 1\n"},
        {"the next start before the failure",
         head + "failed-starts 3\nfailed-at 5\nnext-start 2\n"},
        {"a NUL byte", head + "failed-starts 3\nfailed-at 1\0\nnext-start 2\n"s},
        {"Windows line ends",
         "zelvo-system-stats restart back-off 1\r\nfailed-starts 3\r\n"
         "failed-at 1\r\nnext-start 2\r\n"},
    };
    for (const auto& c : damaged) {
        EXPECT_EQ(parse_restart_record(c.text), std::nullopt) << c.name;
    }
}

TEST(RestartRecordFile, WrittenReadBackAndRemoved) {
    zelvo_test::TempDir dir;
    // A folder without a record is a success that holds nothing, not an error. This is the normal
    // state after good starts.
    EXPECT_EQ(read_restart_record(dir.path()), std::nullopt);
    const FailedStarts record{2, UtcTime{100s}, UtcTime{165s}};
    ASSERT_TRUE(write_restart_record(dir.path(), record).has_value());
    EXPECT_EQ(read_restart_record(dir.path()), record);
    struct stat info {};
    ASSERT_EQ(::stat((dir.path() / kRestartRecordFileName).c_str(), &info), 0);
    // Only the owner may read and write the record. The mask drops the bits for the file type.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const FailedStarts grown{3, UtcTime{200s}, UtcTime{330s}};
    // Writing again replaces the whole record, it does not add to it.
    ASSERT_TRUE(write_restart_record(dir.path(), grown).has_value());
    EXPECT_EQ(read_restart_record(dir.path()), grown);
    // Only the record: the file it was written to first went into its place.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);

    ASSERT_TRUE(remove_restart_record(dir.path()).has_value());
    EXPECT_EQ(read_restart_record(dir.path()), std::nullopt);
    // start_succeeded can therefore remove the record without looking first whether there is one.
    EXPECT_TRUE(remove_restart_record(dir.path()).has_value()) << "no file is no error";
}

// What is in the record's place and is not a record is an error that names
// the file, never a crash, never followed through a link, never waited on.
TEST(RestartRecordFile, WhatIsNoRecordIsAnErrorThatNamesTheFile) {
    zelvo_test::TempDir dir;
    const auto record_path = dir.path() / kRestartRecordFileName;
    // The link's target is a valid record, so a reader that followed the link would succeed and
    // the case would fail.
    const auto target = dir.write("elsewhere", restart_record_text({1, UtcTime{0s}, UtcTime{30s}}));
    // Each `make` puts one obstacle in the record's place. The kinds tell bad content
    // (InvalidData) from a wrong type of file (InvalidInput) and from a link (FilesystemLoop). The
    // FIFO has no writer, so a plain blocking open for reading would hang the test.
    const struct {
        const char* name;
        std::function<void()> make;
        zelvo_platform::IoKind kind;
    } cases[] = {
        {"damaged", [&] { dir.write(kRestartRecordFileName, "zelvo-system-stats restart"); },
         zelvo_platform::IoKind::InvalidData},
        {"too long", [&] { dir.write(kRestartRecordFileName, std::string(100000, '1')); },
         zelvo_platform::IoKind::InvalidData},
        {"a link to a record", [&] { std::filesystem::create_symlink(target, record_path); },
         zelvo_platform::IoKind::FilesystemLoop},
        // Anything but a regular file, as the state folder says of every file.
        {"a folder", [&] { std::filesystem::create_directory(record_path); },
         zelvo_platform::IoKind::InvalidInput},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(record_path.c_str(), 0600), 0); },
         zelvo_platform::IoKind::InvalidInput},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left. A folder or FIFO still there would get in the way of
        // the next `make`.
        std::filesystem::remove_all(record_path);
        c.make();
        const auto read = read_restart_record(dir.path());
        ASSERT_FALSE(read.has_value());
        // The path has to be in the message, since a person may have to remove the obstacle by
        // hand.
        EXPECT_NE(read.error().display().find(record_path.string()), std::string::npos)
            << read.error().display();
        EXPECT_EQ(read.error().cause.kind(), c.kind) << read.error().diagnostic();
    }

    // Writing puts a file of its own in the link's place, and leaves the
    // link's target alone.
    std::filesystem::remove_all(record_path);
    // The loop leaves a FIFO behind, which is removed first because create_symlink fails on a name
    // that exists.
    std::filesystem::create_symlink(target, record_path);
    const std::string target_text = zelvo_test::read_file(target);
    ASSERT_TRUE(write_restart_record(dir.path(), {4, UtcTime{1s}, UtcTime{2s}}).has_value());
    EXPECT_EQ(zelvo_test::read_file(target), target_text);
    // The new file took over the name itself. Had the write gone through the link, the link would
    // still be there and the target would have changed.
    EXPECT_FALSE(std::filesystem::is_symlink(record_path));

    // Writing does not create the state folder, it reports the folder as the cause.
    const auto missing = write_restart_record(dir.path() / "gone", {1, UtcTime{1s}, UtcTime{2s}});
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().display().find((dir.path() / "gone").string()), std::string::npos);
}

// Service mode's side, on a state folder, a clock and a random source of the
// test's own.
class BackoffFolder {
  public:
    // Stands for one start of the process: each call makes a new RestartBackoff that knows of
    // earlier starts only through the folder. The clock stands still at `now`, which is also the
    // time a failure is recorded with, and the random number 0 leaves out the jitter.
    RestartBackoff start(UtcTime now) const {
        return RestartBackoff({.state_folder = dir.path(),
                               .wall_clock = [now] { return now; },
                               .random = [] { return std::uint64_t{0}; }});
    }
    bool has_record() const { return std::filesystem::exists(dir.path() / kRestartRecordFileName); }

    // Public because the tests read and damage the record directly. It must outlive the objects
    // made by start(), which keep working on its path.
    zelvo_test::TempDir dir;
};

// The last value, true, marks a failure that may pass by itself, and only such a failure makes the
// record grow. No Retry-After is set.
StartupFailure network_failure() {
    return StartupFailure{StartupStep::DiscoverProvider, "Request(...)", "timed out", "", true};
}

// A run of failed starts grows the record; a refusal leaves it as it is; a
// start-up that gets through removes it. Nothing is written while every start
// gets through.
TEST(RestartBackoffService, FailuresGrowTheRecordAndAGoodStartRemovesIt) {
    const BackoffFolder folder;
    const UtcTime t0{std::chrono::seconds{1767571200}};

    const RestartBackoff fresh = folder.start(t0);
    EXPECT_EQ(fresh.failed_starts(), 0u);
    EXPECT_EQ(fresh.wait(), 0ms);
    fresh.start_succeeded();
    // The false at the end marks a refusal: waiting longer would not change the answer, so it is
    // not counted.
    fresh.start_failed(
        StartupFailure{StartupStep::GetAccessToken, "TokenRequest(...)", "refused", "", false});
    EXPECT_FALSE(folder.has_record()) << "a good start and a refusal write nothing";

    fresh.start_failed(network_failure());
    ASSERT_EQ(read_restart_record(folder.dir.path()), (FailedStarts{1, t0, t0 + 30s}));

    // The next start, 31 s later (systemd's 30 s and the process's start):
    // the first interval is over.
    const RestartBackoff second = folder.start(t0 + 31s);
    EXPECT_EQ(second.failed_starts(), 1u);
    // The next start was due at t0 + 30 s and it is t0 + 31 s, so nothing is left to wait.
    EXPECT_EQ(second.wait(), 0ms);
    second.start_failed(network_failure());
    // Failed at 31 s, plus the second step of 60 s, makes 91 s.
    ASSERT_EQ(read_restart_record(folder.dir.path()), (FailedStarts{2, t0 + 31s, t0 + 91s}));

    const RestartBackoff third = folder.start(t0 + 62s);
    EXPECT_EQ(third.failed_starts(), 2u);
    // The start due at 91 s is tried at 62 s, so 29 s remain.
    EXPECT_EQ(third.wait(), 29s);
    // A refusal keeps the record: it neither grows nor starts over.
    third.start_failed(
        StartupFailure{StartupStep::ReadPrivateKey, "Os(...)", "cannot read", "", false});
    EXPECT_EQ(read_restart_record(folder.dir.path()), (FailedStarts{2, t0 + 31s, t0 + 91s}));

    // Success removes the record, so the count is lost with it and a later failure is a first one
    // again.
    folder.start(t0 + 100s).start_succeeded();
    EXPECT_FALSE(folder.has_record());
    // The next failure starts at 30 s again.
    folder.start(t0 + 200s).start_failed(network_failure());
    EXPECT_EQ(read_restart_record(folder.dir.path()), (FailedStarts{1, t0 + 200s, t0 + 230s}));

    // A peer that asked for more (Retry-After) is not asked sooner.
    StartupFailure asked_for_ten_minutes = network_failure();
    // The default, from network_failure(), leaves the schedule alone. With a value, the later of
    // the two times counts.
    asked_for_ten_minutes.retry_after = 600s;
    folder.start(t0 + 300s).start_failed(asked_for_ten_minutes);
    // The count is 2 because the failure at t0 + 200 s is still on record. The second step alone
    // would end at t0 + 360 s, but the 600 s asked for put the next start at t0 + 900 s.
    EXPECT_EQ(read_restart_record(folder.dir.path()), (FailedStarts{2, t0 + 300s, t0 + 900s}));
}

TEST(RestartBackoffService, ADamagedRecordCountsAsNoneWithAWarning) {
    const BackoffFolder folder;
    // Cut in the middle of the second line, so the heading is right and the rest is unusable.
    folder.dir.write(kRestartRecordFileName, "zelvo-system-stats restart back-off 1\nfailed-st");
    const UtcTime t0{std::chrono::seconds{1767571200}};
    zelvo_platform::log::install({zelvo_platform::log::LevelFilter::Warn, false});
    // The capture goes around start() because the record is read, and the warning given, while the
    // object is constructed.
    testing::internal::CaptureStdout();
    const RestartBackoff start = folder.start(t0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(
        out.find("[WARN] cannot use " + (folder.dir.path() / kRestartRecordFileName).string() +
                 ": not a restart record; the start counts as one without failed starts"),
        std::string::npos)
        << out;
    EXPECT_EQ(start.failed_starts(), 0u);
    EXPECT_EQ(start.wait(), 0ms);
    start.start_failed(network_failure());
    // The failure replaces the damaged file with a valid record, and the count begins at 1.
    EXPECT_EQ(read_restart_record(folder.dir.path()), (FailedStarts{1, t0, t0 + 30s}));
}

TEST(RestartBackoffService, WithoutAStateFolderNothingIsRememberedOrAwaited) {
    // Constructed without a state folder, it accepts the same calls as any other, so the caller
    // needs no case of its own for this.
    const RestartBackoff none;
    none.start_failed(network_failure());
    EXPECT_EQ(none.wait(), 0ms);
    EXPECT_EQ(none.failed_starts(), 0u);
}

TEST(RestartBackoffService, TheStageSaysHowLongAndWhy) {
    // The text rounds 1500 ms up to whole seconds, and a single failure is written in the
    // singular.
    EXPECT_EQ(restart_backoff_stage(1500ms, 1).doing,
              "waiting 2 s (restart back-off after 1 failed start)");
    const StartupStage stage = restart_backoff_stage(240s, 3);
    EXPECT_EQ(stage.doing, "waiting 240 s (restart back-off after 3 failed starts)");
    // The limit is the wait plus a margin, so that a start-up that is only waiting out its
    // back-off is not taken for a stuck one.
    EXPECT_EQ(stage.limit, 240s + kStartupStageMargin);
}

}  // namespace
