#include "submission.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>

#include "support/http_server.hpp"

using namespace zelvo_system_stats;
using namespace std::chrono;
using zelvo_platform::UtcTime;
using zelvo_test::CannedResponse;
using zelvo_test::RecordedRequest;
using zelvo_test::ScopedEnv;
using zelvo_test::TestServer;

namespace {

// 2024-03-07T09:05:03 UTC plus `nanos`.
UtcTime reading(long long nanos) {
    return sys_days{year{2024} / March / 7} + hours{9} + minutes{5} + seconds{3} +
           nanoseconds{nanos};
}

// The NAN must come out as null, because JSON has no way to write it as a number. The other values
// are exact binary fractions, so their decimal text carries no rounding digits.
const Performance kPerformance{0.5f, 1.25f, 2.0f, 37.5f, NAN};
// The boot time is the same instant as reading(0): 19789 days of 86400 s plus 32703 s for 09:05:03
// make 1709802303. The quotes in the model name force the serializer to escape.
const Spec kSpec{1709802303, 8, 2400, "Test \"CPU\"", 16777216, 0};
const SystemPackages kPackages{
    {{"bash", "5.2.15-2+b2", "/var/lib/dpkg"}, {"curl", "7.88.1", "/var/lib/dpkg"}}};

}  // namespace

// The fraction grows in groups of three digits and takes the fewest groups that lose nothing:
// none, 3, 6 or 9 digits. So 250'000 ns, which is 250 microseconds, needs six digits with its
// leading zeros (.000250), while 1 ns needs all nine.
TEST(CreatedAt, FractionDigitsFollowTheNanoseconds) {
    struct Case {
        const char* name;
        UtcTime time;
        const char* text;
    };
    const Case cases[] = {
        {"whole second", reading(0), "2024-03-07T09:05:03"},
        {"whole milliseconds", reading(120'000'000), "2024-03-07T09:05:03.120"},
        {"whole microseconds", reading(250'000), "2024-03-07T09:05:03.000250"},
        {"nanoseconds", reading(123'456'789), "2024-03-07T09:05:03.123456789"},
        {"one nanosecond", reading(1), "2024-03-07T09:05:03.000000001"},
        {"microseconds that are not milliseconds", reading(999'999'000),
         "2024-03-07T09:05:03.999999"},
        {"epoch", UtcTime{}, "1970-01-01T00:00:00"},
        // Past a 32-bit time_t's last second, and past 32 unsigned bits of seconds.
        {"2038-01-19, one second past 2^31 s",
         sys_days{year{2038} / January / 19} + hours{3} + minutes{14} + seconds{8},
         "2038-01-19T03:14:08"},
        {"2106-02-07, 2^32 s", UtcTime{seconds{4'294'967'296}} + milliseconds{5},
         "2106-02-07T06:28:16.005"},
        {"leap day, last second",
         sys_days{year{2024} / February / 29} + hours{23} + minutes{59} + seconds{59} +
             milliseconds{1},
         "2024-02-29T23:59:59.001"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_created_at(c.time), c.text) << c.name;
    }
}

// Whole strings are compared, so a reordered key or an added space fails as surely as a wrong
// value.
TEST(Envelope, BodiesAreCompactWithTheRecordFirst) {
    const UtcTime at = reading(120'000'000);
    EXPECT_EQ(to_json(NewSystemPerformance{kPerformance, at}),
              R"({"data":{"load_avg_user":0.5,"load_avg_system":1.25,"load_avg_wait":2.0,)"
              R"("ram_usage_percent":37.5,"swap_usage_percent":null},)"
              R"("created_at":"2024-03-07T09:05:03.120"})");
    EXPECT_EQ(to_json(NewSystemSoftware{kPackages, at}),
              R"({"system_packages":[{"name":"bash","version":"5.2.15-2+b2",)"
              R"("store_location":"/var/lib/dpkg"},{"name":"curl","version":"7.88.1",)"
              R"("store_location":"/var/lib/dpkg"}],"created_at":"2024-03-07T09:05:03.120"})");
    // An empty inventory still sends its key with an empty array; the key is not dropped.
    EXPECT_EQ(to_json(NewSystemSoftware{SystemPackages{}, at}),
              R"({"system_packages":[],"created_at":"2024-03-07T09:05:03.120"})");
    // A total of zero stays the number 0, unlike the NaN percentage above, which becomes null.
    EXPECT_EQ(to_json(NewSystemProperties{kSpec, at}),
              R"({"data":{"boot_time":1709802303,"cpu_cores":8,"cpu_freq":2400,)"
              R"("cpu_model":"Test \"CPU\"","total_ram":16777216,"total_swap":0},)"
              R"("created_at":"2024-03-07T09:05:03.120"})");
}

namespace {

using Submit =
    std::function<std::expected<void, SubmissionError>(std::string_view, std::string_view)>;

// One row per kind of record. The submit function takes the base URL and the token, so one loop
// can drive calls whose signatures differ.
struct Operation {
    const char* name;
    const char* path;
    Submit submit;
    std::string body;
};

std::vector<Operation> operations() {
    // A fixed clock makes the created_at inside each body predictable, so the expected text can be
    // built beforehand from the same reading. The lambdas below copy it, since they outlive this
    // call.
    const auto clock = [] { return reading(250'000); };
    return {
        {"performance", "/v1/a/stats/performance",
         [=](std::string_view url, std::string_view token) {
             // Performance goes in two steps: the envelope is turned into text first, and the
             // submit call only sends that text. The other two records take the clock and build
             // their body while submitting.
             return submit_performance_envelope({std::string(url)}, token,
                                                performance_envelope(kPerformance, clock).body);
         },
         to_json(NewSystemPerformance{kPerformance, reading(250'000)})},
        {"packages", "/v1/a/stats/software",
         [=](std::string_view url, std::string_view token) {
             return submit_packages({std::string(url)}, token, kPackages, clock);
         },
         to_json(NewSystemSoftware{kPackages, reading(250'000)})},
        {"specs", "/v1/a/stats/properties",
         [=](std::string_view url, std::string_view token) {
             return submit_specs({std::string(url)}, token, kSpec, clock);
         },
         to_json(NewSystemProperties{kSpec, reading(250'000)})},
    };
}

}  // namespace

TEST(Submission, EachRecordIsPostedToItsEndpointWithTheToken) {
    ScopedEnv env;
    // The answer's body is not JSON, which shows that a 201 alone is enough for success.
    TestServer server([](const RecordedRequest&) { return CannedResponse{201, {}, "ignored"}; });
    for (const Operation& op : operations()) {
        SCOPED_TRACE(op.name);
        // The base URL has a path of its own, which must stay in front of the endpoint's path.
        auto result = op.submit(server.url("/prefix"), "tok-123");
        ASSERT_TRUE(result) << result.error().display();
        // Copied because requests() returns a temporary vector, which is gone after this
        // statement.
        const RecordedRequest seen = server.requests().back();
        EXPECT_EQ(seen.method, "POST");
        EXPECT_EQ(seen.target, std::string("/prefix") + op.path);
        EXPECT_EQ(seen.header("authorization"), "Bearer tok-123");
        EXPECT_EQ(seen.header("content-type"), "application/json");
        EXPECT_EQ(seen.header("accept"), "*/*");
        EXPECT_EQ(seen.body, op.body);
    }
}

TEST(Submission, BaseUrlIsJoinedAsPlainText) {
    ScopedEnv env;
    TestServer server([](const RecordedRequest&) { return CannedResponse{200, {}, ""}; });
    // The base ends in a slash and the endpoint path starts with one; both survive, giving "//v1".
    // The real clock is used here, as the body is not compared.
    auto result = submit_performance_envelope({server.url("/")}, "t",
                                              performance_envelope(kPerformance).body);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(server.requests().back().target, "//v1/a/stats/performance");
}

TEST(Submission, OnlyA2xxAnswerCountsAsSubmitted) {
    ScopedEnv env;
    struct Case {
        int status;
        const char* error_text;  // before " for url (...)"; "" for success
    };
    const Case cases[] = {
        {200, ""},
        {201, ""},
        {204, ""},
        {304, "HTTP status redirection (304 Not Modified)"},
        {400, "HTTP status client error (400 Bad Request)"},
        {500, "HTTP status server error (500 Internal Server Error)"},
        {503, "HTTP status server error (503 Service Unavailable)"},
        {599, "HTTP status server error (599 <unknown status code>)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // Each case gets its own server, whose handler refers to the case and so must not outlive
        // the loop step.
        TestServer server([&](const RecordedRequest&) {
            return CannedResponse{c.status, {}, "{\"error\":\"whatever\"}"};
        });
        for (const Operation& op : operations()) {
            SCOPED_TRACE(op.name);
            auto result = op.submit(server.url(), "secret-token");
            if (std::string(c.error_text).empty()) {
                EXPECT_TRUE(result) << result.error().display();
                // A successful result holds no error, so the checks on error() below must be
                // skipped.
                continue;
            }
            ASSERT_FALSE(result);
            EXPECT_TRUE(std::holds_alternative<SubmissionError::Status>(result.error().value()));
            // The text ends with the full endpoint URL, so a 500 for specs names the path
            // /v1/a/stats/properties after the server's address.
            EXPECT_EQ(result.error().display(),
                      std::string(c.error_text) + " for url (" + server.url(op.path) + ")");
            EXPECT_EQ(result.error().display().find("secret-token"), std::string::npos);
        }
    }
}

TEST(Submission, TransportFailuresComeBackWithTheRequestUrl) {
    ScopedEnv env;
    const std::string refused = "http://127.0.0.1:" + std::to_string(zelvo_test::closed_port());
    auto result = submit_specs({refused}, "t", kSpec);
    ASSERT_FALSE(result);
    EXPECT_TRUE(std::holds_alternative<SubmissionError::Request>(result.error().value()));
    // Only the start is compared, because the cause after the colon is left open.
    EXPECT_TRUE(result.error().display().starts_with("error sending request for url (" + refused +
                                                     "/v1/a/stats/properties): "))
        << result.error().display();
}

TEST(Submission, TokenThatCannotBeAHeaderIsNotSentNorShown) {
    ScopedEnv env;
    TestServer server([](const RecordedRequest&) { return CannedResponse{200, {}, ""}; });
    // A carriage return and line feed would end the header line and begin another. The request
    // must fail while it is being built, so the server records nothing, and neither error text may
    // repeat the token.
    auto result = submit_packages({server.url()}, "line1\r\nx-injected: yes", kPackages);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().display().starts_with("builder error")) << result.error().display();
    EXPECT_EQ(result.error().display().find("line1"), std::string::npos);
    EXPECT_EQ(result.error().diagnostic().find("line1"), std::string::npos);
    EXPECT_TRUE(server.requests().empty());
}

// A service that answers 503 or 429 with Retry-After is not asked again
// before its time, by any submission sharing its pauses; without the header,
// or with another status, the next submission goes out as before.
TEST(Submission, ARetryAfterHoldsBackTheNextSubmissions) {
    ScopedEnv env;
    struct Case {
        const char* name;
        int status;
        const char* retry_after;  // "" for none
        bool next_held;
    };
    const Case cases[] = {
        {"503 with seconds", 503, "120", true},
        {"429 with a date far ahead (an hour at most)", 429, "Fri, 01 Jan 2100 00:00:00 GMT", true},
        {"503 without the header", 503, "", false},
        {"500 with the header", 500, "120", false},
        {"no wait asked", 503, "0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int answered = 0;
        TestServer server([&](const RecordedRequest&) {
            CannedResponse response{answered++ == 0 ? c.status : 201, {}, ""};
            if (std::string(c.retry_after) != "")
                response.headers.push_back({"retry-after", c.retry_after});
            return response;
        });
        const StatsService service{server.url(), {}, std::make_shared<PeerPauses>()};
        ASSERT_FALSE(submit_specs(service, "t", kSpec));
        const StatsService copy = service;
        auto next = submit_performance_envelope(copy, "t", performance_envelope(kPerformance).body);
        if (!c.next_held) {
            EXPECT_TRUE(next) << next.error().display();
            EXPECT_EQ(server.requests().size(), 2u);
            continue;
        }
        ASSERT_FALSE(next);
        EXPECT_EQ(server.requests().size(), 1u) << "held back, never sent";
        EXPECT_EQ(record_fate(next.error()), RecordFate::Retryable);
        EXPECT_NE(next.error().display().find("not sent: the statistics service asked to wait"),
                  std::string::npos)
            << next.error().display();
    }
}
