/*
 * Drives run_performance_cycle against a scripted service and checks what is sent, in which order,
 * and what stays in the outbox. The fixture keeps the outbox, the pending hardware properties and
 * the service across several calls of cycle(), so a test scripts failures to build up a backlog
 * and then watches it being worked off. Records and hardware properties draw from one queue of
 * answers, so the order of the answers must match the order of the submissions. Tests without the
 * fixture cover which errors count as a refusal and how the state folder is picked.
 */
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "outbox.hpp"
#include "platform/environment.hpp"
#include "platform/http_error.hpp"
#include "platform/log.hpp"
#include "service.hpp"
#include "submission.hpp"

namespace {

using namespace zelvo_system_stats;

// The service was reached and gave a status of its own, unlike unreachable(), so is_refusal has a
// number to judge by.
SubmissionError answered(int status) {
    return SubmissionError::Status{zelvo_platform::http::Error::status_code(
        "http://stats.test/v1/a/stats/performance", status)};
}

SubmissionError unreachable() {
    return SubmissionError::Request{zelvo_platform::http::Error(
        zelvo_platform::http::Error::Kind::Request, "http://stats.test/v1/a/stats/performance",
        "Connection refused")};
}

TEST(SubmissionRefusal, OnlyAnAnswerAboutTheRecordItselfIsARefusal) {
    struct Case {
        int status;
        bool refusal;
    };
    // A refusal makes the cycle drop a record for good, so a status about the token (401, 403) or
    // the moment (408, 429, 503) must not count as one. The 304 shows that a status outside the
    // 4xx and 5xx ranges does not either.
    const Case cases[] = {{400, true},  {404, true},  {413, true},  {422, true},
                          {401, false}, {403, false}, {408, false}, {425, false},
                          {429, false}, {500, false}, {503, false}, {304, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(is_refusal(answered(c.status)), c.refusal) << c.status;
    }
    EXPECT_FALSE(is_refusal(unreachable()));
}

// A performance cycle against scripted answers: each submission takes the
// next answer (0 for success), and what reached the service is written down.
struct ScriptedService {
    // Once it is empty, submissions succeed, so a script only has to reach its last failure.
    // Answers not used up stay for the next cycle.
    std::deque<int> answers;  // 0 success, -1 no answer, else a status
    // A failing token step takes nothing from `answers`, since no submission is made with it.
    bool token_fails = false;
    bool may_go_on = true;
    // Counts over the life of the service and not per cycle, so "record 3" is the one made in the
    // third cycle.
    int tick = 0;
    std::vector<std::string> performance;  // bodies that went through
    int specs = 0;                         // hardware-properties submissions that went through

    std::expected<void, SubmissionError> answer() {
        const int next = answers.empty() ? 0 : answers.front();
        if (!answers.empty())
            answers.pop_front();
        if (next == -1)
            return std::unexpected(unreachable());
        if (next != 0)
            return std::unexpected(answered(next));
        return {};
    }

    // The steps hold `this`, so they must not outlive the service. What they change carries over
    // to the next cycle.
    PerformanceCycleSteps steps() {
        return PerformanceCycleSteps{
            [this] {
                ++tick;
                return PerformanceEnvelopeText{"t" + std::to_string(tick),
                                               "record " + std::to_string(tick)};
            },
            [this]() -> std::expected<std::string, ErrorText> {
                if (token_fails)
                    return std::unexpected("Device related request error: 503");
                return "token";
            },
            [this](const std::string&, const std::string& body) {
                // The body is written down only after a success, which makes `performance` the
                // list of delivered records in the order they went through.
                auto result = answer();
                if (result)
                    performance.push_back(body);
                return result;
            },
            [this](const std::string&, const Spec&) {
                auto result = answer();
                if (result)
                    ++specs;
                return result;
            },
            [this] { return may_go_on; },
        };
    }
};

// Keeps the outbox's own order, which the tests compare as oldest first.
std::vector<std::string> waiting(const Outbox& outbox) {
    std::vector<std::string> bodies;
    for (const KeptRecord& record : outbox.records())
        bodies.push_back(record.body);
    return bodies;
}

class PerformanceCycle : public testing::Test {
  protected:
    void SetUp() override {
        // A test below looks for a [WARN] line on standard output, so the level has to let
        // warnings through.
        zelvo_platform::log::install({zelvo_platform::log::LevelFilter::Warn, false});
    }
    Outbox outbox_;
    PendingSpecs specs_;
    ScriptedService service_;

    PerformanceCycleReport cycle(std::size_t limit = kCatchUpLimit) {
        return run_performance_cycle(outbox_, specs_, service_.steps(), limit);
    }
};

TEST_F(PerformanceCycle, ARecordThatFailsIsKeptAndSentLaterWithItsFirstEnvelope) {
    service_.answers = {503};
    cycle();
    // The record is kept even when no token can be had. Were it submitted anyway, the empty queue
    // would answer with success and "record 2" would show up as delivered.
    service_.token_fails = true;
    cycle();
    service_.token_fails = false;
    service_.answers = {-1};
    cycle();
    service_.answers = {401};
    cycle();
    EXPECT_TRUE(service_.performance.empty());
    EXPECT_EQ(waiting(outbox_),
              (std::vector<std::string>{"record 1", "record 2", "record 3", "record 4"}));

    // The service is back: the tick's own record first, then the kept ones,
    // oldest first, no more than the limit.
    const auto report = cycle(3);
    EXPECT_TRUE(report.record_delivered);
    EXPECT_EQ(report.caught_up, 3u);
    // The kept bodies still have their first numbers: a record made anew for the later attempt
    // would carry a higher one.
    EXPECT_EQ(service_.performance,
              (std::vector<std::string>{"record 5", "record 1", "record 2", "record 3"}));
    EXPECT_EQ(waiting(outbox_), (std::vector<std::string>{"record 4"}));
}

TEST_F(PerformanceCycle, CatchUpStopsAtTheFirstFailureAndDropsWhatIsRefused) {
    // The failure of the own record ends each cycle, so one answer is enough per round and records
    // 1 to 4 pile up.
    for (int n = 0; n < 4; ++n) {
        service_.answers = {503};
        cycle();
    }
    // Own record, record 1 refused for itself (dropped), record 2 through,
    // record 3 unanswered: the catch-up ends there.
    service_.answers = {0, 422, 0, 503};
    testing::internal::CaptureStdout();
    cycle();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(service_.performance, (std::vector<std::string>{"record 5", "record 2"}));
    // Record 4 is still there because it was never tried: the queue was empty by then and would
    // have let it through.
    EXPECT_EQ(waiting(outbox_), (std::vector<std::string>{"record 3", "record 4"}));
    // The warning names the record by its time, "t1", and not by its body.
    EXPECT_NE(out.find("[WARN] The statistics service refused the performance record of t1 with "
                       "status 422: it is dropped and not sent again"),
              std::string::npos)
        << out;
}

TEST_F(PerformanceCycle, ARecordRefusedForItselfIsNotKept) {
    service_.answers = {400};
    cycle();
    EXPECT_EQ(outbox_.size(), 0u);
}

TEST_F(PerformanceCycle, TheHardwarePropertiesFollowTheTicksOwnRecordUntilTheyGoThrough) {
    service_.answers = {503};
    cycle();  // kept: record 1
    specs_.set(Spec{});

    // The tick's own record fails: nothing else is tried.
    service_.answers = {503};
    cycle();
    // An attempt here would have met an empty queue and succeeded, so a count of 0 proves that
    // none was made.
    EXPECT_EQ(service_.specs, 0);

    // Own record through, the hardware properties refused by a 503: kept for later,
    // and no catch-up after a failure.
    service_.answers = {0, 503};
    cycle();
    EXPECT_EQ(service_.specs, 0);
    // Records 1 and 2. A catch-up after the 503 would have found the queue empty and delivered
    // them.
    EXPECT_EQ(outbox_.size(), 2u);

    // One answer for the own record and one for the hardware properties. The two kept records then
    // go through on the empty queue.
    service_.answers = {0, 0};
    const auto report = cycle();
    EXPECT_TRUE(report.specs_delivered);
    EXPECT_EQ(service_.specs, 1);
    EXPECT_EQ(outbox_.size(), 0u);

    cycle();
    EXPECT_EQ(service_.specs, 1) << "submitted once it went through, never again";
}

TEST_F(PerformanceCycle, NothingButTheOwnRecordOnceTheBudgetIsSpent) {
    service_.answers = {503};
    cycle();
    specs_.set(Spec{});
    // The own record is sent without regard to this answer, while the hardware properties and the
    // kept record wait for a later cycle.
    service_.may_go_on = false;
    const auto report = cycle();
    EXPECT_TRUE(report.record_delivered);
    EXPECT_EQ(service_.specs, 0);
    EXPECT_EQ(outbox_.size(), 1u);
}

TEST(StateFolder, TheFirstEntryOfStateDirectoryOrNone) {
    struct Case {
        std::optional<std::string> value;
        std::optional<std::filesystem::path> folder;
    };
    // An empty first entry, as in ":/var/lib/b", gives no folder: the second entry does not step
    // in for it.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"/var/lib/zelvo-system-stats", "/var/lib/zelvo-system-stats"},
        {"/var/lib/a:/var/lib/b", "/var/lib/a"},
        {":/var/lib/b", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(state_folder_from(c.value), c.folder) << c.value.value_or("(unset)");
    }
}

}  // namespace
