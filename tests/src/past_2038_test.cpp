// The year 2038 and after. A 32-bit time_t ends at 2038-01-19 03:14:07 UTC;
// where the platform's time_t has 64 bits (every Debian architecture but
// Debian 12's armhf), the agent's clock, the times of its files and its
// certificate checks go on past it. `make test-suite` runs these tests of
// the Debian 13 armhf build under qemu-user with the wall clock moved past
// 2038 (tests/past_2038.sh); at a date before then, the cases that read the
// clock have nothing to show and are skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

#include "platform/file.hpp"
#include "platform/http.hpp"
#include "platform/utc_time.hpp"
#include "submission.hpp"
#include "support/http_server.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono;

// The first second a 32-bit time_t cannot hold.
constexpr std::int64_t kFirstSecondPast32Bits = std::int64_t{1} << 31;

bool time_t_has_64_bits() {
    return sizeof(std::time_t) >= 8;
}

bool clock_is_past_2038() {
    return duration_cast<seconds>(zelvo_platform::utc_now().time_since_epoch()).count() >=
           kFirstSecondPast32Bits;
}

zelvo_test::CannedResponse ok_text(const zelvo_test::RecordedRequest&) {
    return zelvo_test::CannedResponse{200, {}, "done"};
}

}  // namespace

TEST(Past2038, TheSystemClockStampsRecordsPast2038) {
    if (!time_t_has_64_bits())
        GTEST_SKIP() << "this platform's time_t has 32 bits";
    if (!clock_is_past_2038())
        GTEST_SKIP() << "the clock is before 2038-01-19 03:14:08 UTC";
    const std::string created_at = zelvo_system_stats::format_created_at(zelvo_platform::utc_now());
    // "YYYY-MM-DDThh:mm:ss.nnnnnnnnn", in a year after 2038.
    ASSERT_EQ(created_at.size(), 29u) << created_at;
    EXPECT_GE(std::stoi(created_at.substr(0, 4)), 2038) << created_at;
}

TEST(Past2038, AFileTimePast2038IsReadAsItIs) {
    if (!time_t_has_64_bits())
        GTEST_SKIP() << "this platform's time_t has 32 bits";
    zelvo_test::TempDir dir;
    const auto file = dir.write("dpkg-status", "Package: a\n");
    // 2040-02-29 12:00:00.000000123 UTC.
    constexpr std::int64_t kSeconds = 2214129600;
    const struct timespec times[2] = {{static_cast<std::time_t>(kSeconds), 123},
                                      {static_cast<std::time_t>(kSeconds), 123}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    auto stamp = zelvo_platform::file_stamp(file);
    ASSERT_TRUE(stamp) << stamp.error().display();
    EXPECT_EQ(stamp->modified, (zelvo_platform::FileStamp::Time{kSeconds, 123}));
}

TEST(Past2038, CertificatesAreCheckedAgainstAClockPast2038) {
    if (!time_t_has_64_bits())
        GTEST_SKIP() << "this platform's time_t has 32 bits";
    if (!clock_is_past_2038())
        GTEST_SKIP() << "the clock is before 2038-01-19 03:14:08 UTC";
    // Made from the clock: valid from an hour ago for a day, past 2038.
    zelvo_test::TempDir dir;
    const auto current = zelvo_test::make_tls_files(dir.path() / "current");
    // Expired before 2038 ends its 32 bits: a clock read in 32 bits (wrapped
    // back to 1901) would take it as valid.
    const auto expired = zelvo_test::make_tls_files(
        dir.path() / "expired", zelvo_test::Validity{"20370101000000Z", "20380101000000Z"});
    struct Case {
        const char* name;
        const zelvo_test::TlsFiles* served;
        bool succeeds;
    };
    const Case cases[] = {
        {"valid now, past 2038", &current, true},
        {"expired on 2038-01-01", &expired, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zelvo_test::TestServer server(ok_text, *c.served);
        zelvo_platform::http::Request request;
        request.url = server.url("/secure");
        request.total_timeout = seconds(20);
        request.network = zelvo_test::trusting(c.served->ca_cert);
        auto response = zelvo_platform::http::send(request);
        if (c.succeeds) {
            ASSERT_TRUE(response) << response.error().display();
            EXPECT_EQ(response->body, "done");
        } else {
            ASSERT_FALSE(response);
            EXPECT_NE(response.error().display().find("expired"), std::string::npos)
                << response.error().display();
            EXPECT_TRUE(server.requests().empty());
        }
    }
}
