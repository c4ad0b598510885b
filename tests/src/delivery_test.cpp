#include "delivery.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/http_error.hpp"
#include "platform/log.hpp"

namespace {

using namespace zelvo_system_stats;

// One delivery against a scripted token and answer: what it gave and what
// it logged, each kind with the texts operators and the end-to-end tests
// look for.
TEST(Delivery, EachKindLogsItsOwnTextsAndDropsOnlyWhatItMayDrop) {
    struct Case {
        const char* name;
        SubmissionKind kind;
        bool token_fails;
        int status;  // the service's answer; 0: accepted
        Delivery outcome;
        const char* logged;  // nullptr: nothing
    };
    const Case cases[] = {
        {"accepted", SubmissionKind::Performance, false, 0, Delivery::Delivered, nullptr},
        {"record without token", SubmissionKind::Performance, true, 0, Delivery::TokenFailed,
         "[ERROR] Failed to get access token for performance submission: no token here"},
        {"record unanswered", SubmissionKind::Performance, false, 503, Delivery::SubmitFailed,
         "[ERROR] Failed to submit performance metrics: HTTP status server error (503 Service "
         "Unavailable)"},
        {"record refused", SubmissionKind::Performance, false, 422, Delivery::Rejected,
         "[WARN] The statistics service refused the record of t1 with status 422: it is "
         "dropped and not sent again"},
        {"properties without token", SubmissionKind::Specs, true, 0, Delivery::TokenFailed,
         "[ERROR] Failed to get access token for system specs submission: no token here"},
        {"properties refused", SubmissionKind::Specs, false, 400, Delivery::Rejected,
         "[ERROR] Failed to submit system specs: HTTP status client error (400 Bad Request)"},
        {"start-up inventory refused", SubmissionKind::StartupInventory, false, 422,
         Delivery::SubmitFailed,
         "[ERROR] Failed to submit package information: HTTP status client error (422"},
        {"changes without token", SubmissionKind::PackageChanges, true, 0, Delivery::TokenFailed,
         "[ERROR] Failed to get access token for package submission: no token here"},
        {"changes refused", SubmissionKind::PackageChanges, false, 400, Delivery::SubmitFailed,
         "[ERROR] Failed to submit package changes: HTTP status client error (400"},
    };
    zelvo_platform::log::install({zelvo_platform::log::LevelFilter::Warn, false});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int submissions = 0;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const Delivery outcome = deliver(
            c.kind,
            [&]() -> std::expected<std::string, ErrorText> {
                if (c.token_fails)
                    return std::unexpected("no token here");
                return "token";
            },
            [&](const std::string& token) -> std::expected<void, SubmissionError> {
                EXPECT_EQ(token, "token");
                ++submissions;
                if (c.status == 0)
                    return {};
                return std::unexpected(
                    SubmissionError::Status{zelvo_platform::http::Error::status_code(
                        "http://stats.test/v1/a/stats/x", c.status)});
            },
            "the record of t1");
        const std::string out =
            testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(submissions, c.token_fails ? 0 : 1);
        if (c.logged) {
            EXPECT_NE(out.find(c.logged), std::string::npos) << out;
        } else {
            EXPECT_EQ(out, "");
        }
        if (c.outcome != Delivery::Rejected) {
            EXPECT_EQ(out.find("[WARN]"), std::string::npos) << out;
        }
    }
}

// A submission known by its text alone (a scripted step) is never taken for
// a refusal.
TEST(Delivery, AFailureKnownByItsTextIsASubmitFailure) {
    zelvo_platform::log::install({zelvo_platform::log::LevelFilter::Warn, false});
    testing::internal::CaptureStderr();
    const Delivery outcome = deliver(
        SubmissionKind::PackageChanges,
        []() -> std::expected<std::string, ErrorText> { return "token"; },
        [](const std::string&) -> std::expected<void, ErrorText> {
            return std::unexpected("exit 100");
        });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(outcome, Delivery::SubmitFailed);
    EXPECT_NE(err.find("[ERROR] Failed to submit package changes: exit 100"), std::string::npos)
        << err;
}

}  // namespace
