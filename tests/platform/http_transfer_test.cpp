#include "platform/http.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "failing_allocation_support.hpp"
#include "http_requests.hpp"
#include "support/http_server.hpp"
#include "support/test_support.hpp"

namespace http = zelvo_platform::http;
using namespace zelvo_test;

TEST(Http, RequestsThatCannotBeBuiltOrGetNoAnswerAreErrors) {
    ScopedEnv env;
    TestServer server(ok_text);
    const std::string refused =
        "http://127.0.0.1:" + std::to_string(zelvo_test::closed_port()) + "/x";
    struct Case {
        const char* name;
        std::string url;
        http::Header header;
        http::Error::Kind kind;
        std::string text_prefix;
    };
    const Case cases[] = {
        {"not a URL", "not a url", {"x", "1"}, http::Error::Kind::Builder, "builder error: "},
        {"scheme not HTTP",
         "ftp://127.0.0.1/",
         {"x", "1"},
         http::Error::Kind::Builder,
         "builder error: "},
        {"line break in a header value",
         server.url("/"),
         {"authorization", "Bearer se\ncret"},
         http::Error::Kind::Builder,
         "builder error for url (" + server.url("/") + "): "},
        {"header name not a token",
         server.url("/"),
         {"bad name", "1"},
         http::Error::Kind::Builder,
         "builder error for url (" + server.url("/") + "): "},
        {"connection refused",
         refused,
         {"x", "1"},
         http::Error::Kind::Request,
         "error sending request for url (" + refused + "): "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        http::Request request = get(c.url);
        request.headers = {c.header};
        auto response = http::send(request);
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().kind(), c.kind);
        EXPECT_TRUE(response.error().display().starts_with(c.text_prefix))
            << response.error().display();
        // A header value may be a credential: it never shows in the texts.
        EXPECT_EQ(response.error().display().find("cret"), std::string::npos);
        EXPECT_EQ(response.error().diagnostic().find("cret"), std::string::npos);
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(Http, TotalTimeLimitEndsAHungExchange) {
    ScopedEnv env;
    zelvo_test::SilentServer silent;
    http::Request request = get(silent.url("/hang"));
    request.total_timeout = std::chrono::milliseconds(300);
    auto started = std::chrono::steady_clock::now();
    auto response = http::send(request);
    auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().is_timeout());
    EXPECT_EQ(response.error().display(),
              "error sending request for url (" + silent.url("/hang") + "): operation timed out");
    // Loose bounds: the limit held, and nothing waited for much longer.
    EXPECT_GE(elapsed, std::chrono::milliseconds(250));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST(Http, TlsVerifiesChainAndHostAgainstTheTrustedCertificates) {
    zelvo_test::TempDir dir;
    const auto good = zelvo_test::make_tls_files(dir.path() / "good");
    const auto stranger = zelvo_test::make_tls_files(dir.path() / "stranger");
    const auto other_name = zelvo_test::make_tls_files(dir.path() / "name", "DNS:other.test");
    struct Case {
        const char* name;
        const zelvo_test::TlsFiles* served;
        std::string trusted_ca;
        bool succeeds;
    };
    const Case cases[] = {
        {"chain and name trusted", &good, good.ca_cert.string(), true},
        {"issuer not trusted", &stranger, good.ca_cert.string(), false},
        {"certificate for another name", &other_name, other_name.ca_cert.string(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server(ok_text, *c.served);
        auto response = http::send(get(server.url("/secure"), trusting(c.trusted_ca)));
        if (c.succeeds) {
            ASSERT_TRUE(response) << response.error().display();
            EXPECT_EQ(response->body, "done");
        } else {
            ASSERT_FALSE(response);
            EXPECT_TRUE(response.error().display().starts_with("error sending request for url (" +
                                                               server.url("/secure") + "): "))
                << response.error().display();
            EXPECT_TRUE(server.requests().empty());
        }
    }
}

TEST(Http, ResponseBodyOverTheLimitEndsTheRequestUnread) {
    ScopedEnv env;
    constexpr std::uint64_t kLimit = http::kMaxResponseBodyBytes;
    constexpr std::uint64_t kStreamed = 64ull * 1024 * 1024;
    struct Case {
        const char* name;
        std::uint64_t size;
        bool announce_length;
        bool accepted;
    };
    const Case cases[] = {
        {"exactly the limit, length announced", kLimit, true, true},
        {"exactly the limit, chunked", kLimit, false, true},
        {"64 MiB, length announced", kStreamed, true, false},
        {"64 MiB, chunked", kStreamed, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zelvo_test::StreamingServer server(c.size, c.announce_length);
        const std::string url = server.url("/big");
        auto response = http::send(get(url));
        if (c.accepted) {
            ASSERT_TRUE(response) << response.error().display();
            EXPECT_EQ(response->body.size(), c.size);
            continue;
        }
        ASSERT_FALSE(response) << "a body of " << response->body.size() << " bytes was kept";
        EXPECT_EQ(response.error().kind(), http::Error::Kind::Request);
        EXPECT_EQ(response.error().display(),
                  "error sending request for url (" + url +
                      "): response body is larger than the limit of 4 MiB");
        // The client stopped reading: the server could hand over no more
        // than the limit plus what the loopback sockets buffer.
        EXPECT_LT(server.bytes_sent(), kStreamed / 2);
    }
}

TEST(Http, FailureInsideLibcurlCallbacksIsAnErrorOfTheRequest) {
    ScopedEnv env;
    // Allocations of 64 KiB and more fail on the sending thread: storing
    // either response below needs one.
    constexpr std::size_t kFailFrom = 64 * 1024;
    TestServer server([](const RecordedRequest& request) {
        if (request.target == "/large-header")
            return CannedResponse{200, {{"x-large", std::string(80 * 1024, 'h')}}, ""};
        return CannedResponse{200, {}, std::string(1024 * 1024, 'b')};
    });
    for (const char* path : {"/large-header", "/large-body"}) {
        SCOPED_TRACE(path);
        std::expected<http::Response, http::Error> response =
            std::unexpected(http::Error::decode("not sent"));
        {
            zelvo_test::FailLargeAllocations fail(kFailFrom);
            response = http::send(get(server.url(path)));
        }
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().display(), "error sending request for url (" + server.url(path) +
                                                  "): cannot keep the response: std::bad_alloc");
    }
}

TEST(Http, OptionLibcurlRefusesIsANamedErrorOfTheRequest) {
    ScopedEnv env;
    TestServer server(ok_text);
    // libcurl takes no text option longer than 8,000,000 bytes. Had the
    // refusal gone unnoticed, libcurl would read NO_PROXY itself and send
    // the request.
    env.set("NO_PROXY", "127.0.0.1");
    const http::ProxySettings proxies{
        .http = "http://127.0.0.1:" + std::to_string(zelvo_test::closed_port()),
        .no_proxy = "127.0.0.1," + std::string(8'000'000, 'x')};
    auto response = http::send(get(server.url("/x"), http::NetworkSettings{.proxies = proxies}));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind(), http::Error::Kind::Builder);
    EXPECT_EQ(response.error().display(),
              "builder error for url (" + server.url("/x") +
                  "): libcurl refused option CURLOPT_NOPROXY: A libcurl function was given a "
                  "bad argument");
    EXPECT_TRUE(server.requests().empty());
}

TEST(Http, TlsTrustsTheBundleAsItIsNow) {
    zelvo_test::TempDir dir;
    const auto first = zelvo_test::make_tls_files(dir.path() / "first");
    const auto second = zelvo_test::make_tls_files(dir.path() / "second");
    const auto bundle = dir.write("bundle.pem", zelvo_test::read_file(first.ca_cert));
    TestServer first_server(ok_text, first);
    TestServer second_server(ok_text, second);

    auto trusted = [&](const TestServer& server) {
        auto response = http::send(get(server.url("/"), trusting(bundle)));
        return response.has_value();
    };
    EXPECT_TRUE(trusted(first_server));
    EXPECT_FALSE(trusted(second_server));
    EXPECT_TRUE(trusted(first_server));

    // The bundle is replaced as update tools do it: a new file renamed over it.
    const auto replacement = dir.write("bundle.new", zelvo_test::read_file(second.ca_cert));
    std::filesystem::rename(replacement, bundle);
    EXPECT_FALSE(trusted(first_server));
    EXPECT_TRUE(trusted(second_server));
}

// Opening a connection without a request: what the check does to the
// statistics service. Nothing reaches the server, and a failure says what
// kept the connection from being made.
TEST(HttpOpenConnection, ConnectsWithoutARequestOrSaysWhyNot) {
    ScopedEnv env;
    zelvo_test::TempDir dir;
    const auto tls = zelvo_test::make_tls_files(dir.path() / "served");
    const auto stranger = zelvo_test::make_tls_files(dir.path() / "stranger");
    TestServer plain(ok_text);
    TestServer secure(ok_text, tls);
    // A server in a proxy's place: it answers a tunnel request (CONNECT)
    // itself, with 400 Bad Request.
    TestServer proxy(ok_text);
    const std::string closed = "http://127.0.0.1:" + std::to_string(zelvo_test::closed_port());

    const struct {
        const char* name;
        std::string url;
        std::string trusted_ca;
        std::string https_proxy;
        std::optional<http::Error::Failure> failure;  // nothing: connected
        int proxy_status = 0;
    } cases[] = {
        {"plain http", plain.url("/"), tls.ca_cert.string(), "", std::nullopt},
        {"https, certificate trusted", secure.url("/"), tls.ca_cert.string(), "", std::nullopt},
        {"https, certificate of a stranger CA", secure.url("/"), stranger.ca_cert.string(), "",
         http::Error::Failure::Certificate},
        {"nothing listens", closed, tls.ca_cert.string(), "", http::Error::Failure::NoConnection},
        {"a proxy that refuses the tunnel", secure.url("/"), tls.ca_cert.string(),
         "http://device:proxy-secret@127.0.0.1:" + std::to_string(proxy.port()),
         http::Error::Failure::Proxy, 400},
    };
    for (const auto& c : cases) {
        http::NetworkSettings network = trusting(c.trusted_ca);
        network.proxies.https = c.https_proxy;
        auto opened = http::open_connection(c.url, std::chrono::seconds(10), network);
        if (!c.failure) {
            EXPECT_TRUE(opened) << c.name << ": " << opened.error().display();
            continue;
        }
        ASSERT_FALSE(opened) << c.name;
        EXPECT_EQ(opened.error().kind(), http::Error::Kind::Request) << c.name;
        EXPECT_EQ(opened.error().failure(), *c.failure)
            << c.name << ": " << opened.error().display();
        EXPECT_EQ(opened.error().proxy_status(), c.proxy_status) << c.name;
        EXPECT_EQ(opened.error().diagnostic().find("proxy-secret"), std::string::npos) << c.name;
    }
    EXPECT_TRUE(plain.requests().empty());
    EXPECT_TRUE(secure.requests().empty());
    EXPECT_EQ(http::proxy_for_url(secure.url("/"), {}), std::nullopt);
    EXPECT_EQ(http::proxy_for_url(secure.url("/"),
                                  {.https = "http://device:proxy-secret@127.0.0.1:3128"}),
              "http://127.0.0.1:3128/");
}
