// The limits that grow with the link, the time-out that names its limit,
// the link a request measured, and the TLS sessions later connections
// resume.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/http.hpp"
#include "platform/link_limits.hpp"
#include "support/http_server.hpp"
#include "support/test_support.hpp"
#include "transport_state.hpp"

namespace {

namespace http = zelvo_platform::http;
using std::chrono::milliseconds;
using std::chrono::seconds;
using zelvo_test::CannedResponse;
using zelvo_test::RecordedRequest;
using zelvo_test::TestServer;
using zelvo_test::trusting;

CannedResponse ok_text(const RecordedRequest&) {
    return {200, {{"content-type", "text/plain"}}, "ok"};
}

http::Request get(std::string url, http::NetworkSettings network = {}) {
    http::Request request;
    request.url = std::move(url);
    request.network = std::move(network);
    return request;
}

TEST(LinkLimits, GrowWithTheRoundTripFromAFastLinkToACap) {
    struct Case {
        const char* name;
        milliseconds round_trip;
        milliseconds connect;  // from a fast 10 s
        milliseconds total;    // from a fast 3 s
    };
    const Case cases[] = {
        {"nothing measured", milliseconds(0), seconds(10), seconds(3)},
        {"a fast link keeps the fast limits", milliseconds(99), seconds(10), seconds(3)},
        {"from 100 ms the link counts", milliseconds(100), milliseconds(10'600),
         milliseconds(4'200)},
        {"a 3 s satellite link", seconds(3), seconds(28), seconds(39)},
        {"a round trip past the cap counts as the cap", seconds(30), seconds(40), seconds(63)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(http::limit_for_link(http::LinkLimit::Connect, seconds(10), c.round_trip),
                  c.connect);
        EXPECT_EQ(http::limit_for_link(http::LinkLimit::Total, seconds(3), c.round_trip), c.total);
    }
    static_assert(http::longest_limit(http::LinkLimit::Total, seconds(3)) == seconds(63));
    static_assert(http::longest_limit(http::LinkLimit::Connect, seconds(10)) == seconds(40));
}

TEST(LinkMemory, TheLongestOfTheLatestFourRoundTripsOfEachPeer) {
    http::LinkMemory memory;
    EXPECT_EQ(memory.round_trip("https://a:443"), milliseconds(0));
    memory.remember("https://a:443", milliseconds(2500));
    for (int i = 0; i < 3; ++i)
        memory.remember("https://a:443", milliseconds(600));
    memory.remember("https://b:443", milliseconds(40));
    EXPECT_EQ(memory.round_trip("https://a:443"), milliseconds(2500));
    EXPECT_EQ(memory.round_trip("https://b:443"), milliseconds(40));
    // A fifth measurement pushes the first one out.
    memory.remember("https://a:443", milliseconds(700));
    EXPECT_EQ(memory.round_trip("https://a:443"), milliseconds(700));
}

// On loopback nothing grows: the limit that fires is the fast one, and the
// error says which it was, its value and how long the request ran, while
// the display text stays the plain one.
TEST(HttpTimeLimits, ATimeOutNamesTheLimitThatFired) {
    zelvo_test::TempDir dir;
    const auto tls = zelvo_test::make_tls_files(dir.path() / "tls");
    // Takes TCP connections and never speaks: over https the TLS handshake
    // never ends, over http the response never comes.
    zelvo_test::SilentServer silent;
    const std::string https_url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/";
    struct Case {
        const char* name;
        std::string url;
        std::optional<milliseconds> connect;
        std::optional<milliseconds> total;
        http::LinkLimit fired;
        const char* words;
    };
    const Case cases[] = {
        {"the TLS handshake never ends", https_url, milliseconds(300), seconds(20),
         http::LinkLimit::Connect, "connect limit of 0.3 s fired after 0."},
        {"the response never comes", silent.url("/"), seconds(10), milliseconds(300),
         http::LinkLimit::Total, "total limit of 0.3 s fired after 0."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        http::Request request = get(c.url, trusting(tls.ca_cert));
        request.connect_timeout = c.connect;
        request.total_timeout = c.total;
        const auto started = std::chrono::steady_clock::now();
        auto response = http::send(request);
        const auto elapsed = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(response);
        const http::Error& error = response.error();
        EXPECT_EQ(error.display(),
                  "error sending request for url (" + c.url + "): operation timed out");
        ASSERT_TRUE(error.time_limit());
        EXPECT_EQ(error.time_limit()->limit, c.fired);
        EXPECT_EQ(error.time_limit()->value, milliseconds(300));
        EXPECT_GE(error.time_limit()->elapsed, milliseconds(300));
        // The TCP handshake was measured, and on loopback it is short.
        EXPECT_GT(error.time_limit()->round_trip, milliseconds(0));
        EXPECT_LT(error.time_limit()->round_trip, http::kFastRoundTrip);
        EXPECT_GE(elapsed, milliseconds(300));
        EXPECT_LT(elapsed, seconds(2));
        EXPECT_NE(http::time_limit_note(error).find(c.words), std::string::npos)
            << http::time_limit_note(error);
        const std::string name = http::link_limit_name(c.fired);
        EXPECT_NE(error.diagnostic().find("limit: " + name + ", limit_ms: 300, elapsed_ms: "),
                  std::string::npos)
            << error.diagnostic();
    }
}

// A later connection to the same server resumes the TLS session of an
// earlier one (no certificate chain is sent again); a session is offered to
// the host name it was made with only, and only under the same trust.
TEST(HttpTlsSessions, LaterConnectionsResumeOnlyForTheSameHostAndTrust) {
    zelvo_test::TempDir dir;
    const auto tls = zelvo_test::make_tls_files(dir.path() / "tls");
    TestServer server(ok_text, tls);
    const std::string by_address = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
    const std::string by_name = "https://localhost:" + std::to_string(server.port()) + "/";
    auto fetch = [&](const std::string& url, const http::NetworkSettings& network) {
        auto response = http::send(get(url, network));
        EXPECT_TRUE(response) << response.error().display();
        return response ? response->link : http::LinkTimes{};
    };
    const auto network = trusting(tls.ca_cert);
    const http::LinkTimes first = fetch(by_address, network);
    EXPECT_FALSE(first.tls_resumed);
    EXPECT_GT(first.round_trip, milliseconds(0));
    EXPECT_TRUE(fetch(by_address, network).tls_resumed);
    EXPECT_TRUE(fetch(by_address, network).tls_resumed);
    EXPECT_FALSE(fetch(by_name, network).tls_resumed) << "another host name, a full handshake";

    // The same CA in another bundle file is another trust: it checks the
    // server's chain itself before a session is kept for it.
    const auto same_ca = dir.write("other-bundle.pem", zelvo_test::read_file(tls.ca_cert));
    EXPECT_FALSE(fetch(by_address, trusting(same_ca)).tls_resumed);
}

}  // namespace
