#include "platform/http.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "failing_allocation_support.hpp"
#include "http_proxy.hpp"
#include "platform/environment.hpp"
#include "platform/url.hpp"
#include "support/http_server.hpp"
#include "support/test_support.hpp"

namespace http = zelvo_platform::http;
using zelvo_test::CannedResponse;
using zelvo_test::RecordedRequest;
using zelvo_test::ScopedEnv;
using zelvo_test::TestServer;
using zelvo_test::trusting;

namespace {

CannedResponse ok_text(const RecordedRequest&) {
    return CannedResponse{200, {}, "done"};
}

http::Request get(std::string url, http::NetworkSettings network = {}) {
    http::Request request;
    request.url = std::move(url);
    request.total_timeout = std::chrono::seconds(10);
    request.network = std::move(network);
    return request;
}

}  // namespace

TEST(Http, RequestCarriesTheDefaultHeadersAndNothingElse) {
    ScopedEnv env;
    TestServer server(ok_text);
    http::Request request = get(server.url("/submit?x=1"));
    request.method = "POST";
    request.headers = {{"authorization", "Bearer abc"}, {"content-type", "application/json"}};
    // Large enough that a client would ask for "100-continue" by default.
    request.body = std::string(4000, 'a');

    auto response = http::send(request);
    ASSERT_TRUE(response) << response.error().display();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "done");

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/submit?x=1");
    EXPECT_EQ(seen[0].header("accept"), "*/*");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer abc");
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    EXPECT_EQ(seen[0].header("content-length"), "4000");
    EXPECT_EQ(seen[0].header("user-agent"), std::nullopt);
    EXPECT_EQ(seen[0].header("accept-encoding"), std::nullopt);
    EXPECT_EQ(seen[0].header("expect"), std::nullopt);
    EXPECT_EQ(seen[0].body, request.body);
}

TEST(Http, OwnAcceptHeaderReplacesTheDefault) {
    ScopedEnv env;
    TestServer server(ok_text);
    http::Request request = get(server.url("/"));
    request.headers = {{"accept", "application/json"}};
    ASSERT_TRUE(http::send(request));
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("accept"), "application/json");
}

TEST(Http, ResponseHeadersAreKeptWithLowerCaseNames) {
    ScopedEnv env;
    TestServer server([](const RecordedRequest&) {
        return CannedResponse{200, {{"Content-Type", "application/json; charset=utf-8"}}, "{}"};
    });
    auto response = http::send(get(server.url("/")));
    ASSERT_TRUE(response) << response.error().display();
    EXPECT_EQ(response->header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(response->url, server.url("/"));
}

TEST(Http, EveryStatusIsAResponseAndItsClassGivesTheErrorText) {
    ScopedEnv env;
    struct Case {
        int status;
        const char* status_error;  // "" when none
        const char* unsuccessful;  // "" when none
    };
    const Case cases[] = {
        {200, "", ""},
        {204, "", ""},
        {304, "", "HTTP status redirection (304 Not Modified)"},
        {401, "HTTP status client error (401 Unauthorized)",
         "HTTP status client error (401 Unauthorized)"},
        {404, "HTTP status client error (404 Not Found)",
         "HTTP status client error (404 Not Found)"},
        {500, "HTTP status server error (500 Internal Server Error)",
         "HTTP status server error (500 Internal Server Error)"},
        {503, "HTTP status server error (503 Service Unavailable)",
         "HTTP status server error (503 Service Unavailable)"},
        {599, "HTTP status server error (599 <unknown status code>)",
         "HTTP status server error (599 <unknown status code>)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("status " + std::to_string(c.status));
        TestServer server([&](const RecordedRequest&) { return CannedResponse{c.status, {}, ""}; });
        const std::string url = server.url("/status");
        auto response = http::send(get(url));
        ASSERT_TRUE(response) << response.error().display();
        EXPECT_EQ(response->status, c.status);

        auto expect_text = [&](const std::optional<http::Error>& error, std::string expected) {
            if (expected.empty()) {
                EXPECT_FALSE(error) << error->display();
            } else {
                ASSERT_TRUE(error);
                EXPECT_EQ(error->display(), expected + " for url (" + url + ")");
                EXPECT_EQ(error->status(), c.status);
            }
        };
        expect_text(http::status_error(*response), c.status_error);
        expect_text(http::unsuccessful_status_error(*response), c.unsuccessful);
    }
}

TEST(Http, RedirectChainsAreFollowedUpToTenAddresses) {
    ScopedEnv env;
    // "/hop/N" redirects to "/hop/N-1"; "/hop/0" answers.
    TestServer server([](const RecordedRequest& request) {
        int n = std::stoi(request.target.substr(5));
        if (n == 0)
            return CannedResponse{200, {}, "arrived"};
        return zelvo_test::redirect_response(302, "/hop/" + std::to_string(n - 1));
    });
    struct Case {
        const char* name;
        int redirects;
        bool arrives;
    };
    const Case cases[] = {{"one redirect", 1, true},
                          {"nine redirects, ten addresses", 9, true},
                          {"a tenth redirect", 10, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = http::send(get(server.url("/hop/" + std::to_string(c.redirects))));
        if (c.arrives) {
            ASSERT_TRUE(response) << response.error().display();
            EXPECT_EQ(response->body, "arrived");
            EXPECT_EQ(response->url, server.url("/hop/0"));
        } else {
            ASSERT_FALSE(response);
            EXPECT_EQ(response.error().kind(), http::Error::Kind::Redirect);
            EXPECT_TRUE(
                response.error().display().starts_with("error following redirect for url ("))
                << response.error().display();
        }
    }
}

TEST(Http, RedirectStatusDecidesMethodAndBody) {
    ScopedEnv env;
    TestServer server([](const RecordedRequest& request) {
        if (request.target.starts_with("/from/")) {
            return zelvo_test::redirect_response(std::stoi(request.target.substr(6)), "/to");
        }
        return CannedResponse{200, {}, ""};
    });
    struct Case {
        int status;
        const char* method_after;
        bool keeps_body;
    };
    const Case cases[] = {{301, "GET", false},
                          {302, "GET", false},
                          {303, "GET", false},
                          {307, "POST", true},
                          {308, "POST", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE("redirect " + std::to_string(c.status));
        http::Request request = get(server.url("/from/" + std::to_string(c.status)));
        request.method = "POST";
        request.headers = {{"content-type", "application/json"}};
        request.body = "{\"a\":1}";
        auto response = http::send(request);
        ASSERT_TRUE(response) << response.error().display();
        auto seen = server.requests();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().target, "/to");
        EXPECT_EQ(seen.back().method, c.method_after);
        EXPECT_EQ(seen.back().body, c.keeps_body ? "{\"a\":1}" : "");
        EXPECT_EQ(seen.back().header("content-type").has_value(), c.keeps_body);
    }
}

// A URL may be a peer's (a redirect's target, an endpoint it published):
// an error shows it escaped, on its line, with no control sequence.
TEST(Http, ErrorsShowAPeersUrlEscaped) {
    const std::string url = "http://id.example/\x1b[1A\x1b[2K\r\n09:15:02 [ERROR] forged";
    const struct {
        const char* name;
        std::string display;
    } cases[] = {
        {"a redirect's target", http::Error::redirect(url, "URL scheme is not allowed").display()},
        {"a status for the URL", http::Error::status_code(url, 404).display()},
        {"a URL that does not parse", zelvo_platform::parse_absolute_url(url).error().display()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.display.find_first_of("\x1b\r\n"), std::string::npos) << c.display;
        EXPECT_NE(c.display.find("id.example/\\u{1b}[1A\\u{1b}[2K\\r\\n09:15:02 [ERROR] forged"),
                  std::string::npos)
            << c.display;
    }
}

TEST(Http, RedirectIsNotFollowedWhenTheRequestSaysSo) {
    ScopedEnv env;
    TestServer server(
        [](const RecordedRequest&) { return zelvo_test::redirect_response(302, "/x"); });
    http::Request request = get(server.url("/"));
    request.follow_redirects = false;
    auto response = http::send(request);
    ASSERT_TRUE(response) << response.error().display();
    EXPECT_EQ(response->status, 302);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(Http, AuthorizationStaysWithTheHostItWasMeantFor) {
    ScopedEnv env;
    TestServer other(ok_text);
    TestServer first([&](const RecordedRequest& request) {
        if (request.target == "/same")
            return zelvo_test::redirect_response(302, "/landed");
        if (request.target == "/other-port") {
            return zelvo_test::redirect_response(302, other.url("/landed"));
        }
        if (request.target == "/other-name") {
            return zelvo_test::redirect_response(
                302, "http://localhost:" + std::to_string(other.port()) + "/landed");
        }
        return CannedResponse{200, {}, ""};
    });
    struct Case {
        const char* path;
        const TestServer* lands_on;
        bool keeps_authorization;
    };
    const Case cases[] = {
        {"/same", &first, true}, {"/other-port", &other, false}, {"/other-name", &other, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        http::Request request = get(first.url(c.path));
        request.headers = {{"authorization", "Bearer secret-token"}, {"x-trace", "1"}};
        auto response = http::send(request);
        ASSERT_TRUE(response) << response.error().display();
        auto seen = c.lands_on->requests();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().target, "/landed");
        EXPECT_EQ(seen.back().header("x-trace"), "1");
        EXPECT_EQ(seen.back().header("authorization").has_value(), c.keeps_authorization);
    }
}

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

TEST(Http, ErrorFormsNameKindUrlAndCause) {
    const http::Error timeout =
        http::Error::request("http://127.0.0.1:9/", "operation timed out", true);
    EXPECT_EQ(timeout.display(),
              "error sending request for url (http://127.0.0.1:9/): operation timed out");
    EXPECT_EQ(
        timeout.diagnostic(),
        "Error { kind: Request, url: \"http://127.0.0.1:9/\", cause: \"operation timed out\", "
        "timed_out: true }");
    EXPECT_TRUE(timeout.is_timeout());
    EXPECT_EQ(http::Error::decode("missing field `total`").display(),
              "error decoding response body: missing field `total`");
    EXPECT_EQ(http::Error::status_code("http://h/", 503).diagnostic(),
              "Error { kind: Status(503), url: \"http://h/\" }");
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

TEST(Http, ProxyOfTheSettingsCarriesTheRequest) {
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(zelvo_test::closed_port());
    TestServer server(ok_text);
    struct Case {
        const char* name;
        http::ProxyVariables variables;
        bool through_proxy;
    };
    const Case cases[] = {
        {"HTTP_PROXY", {.http = server.url()}, true},
        {"ALL_PROXY", {.all = server.url()}, true},
        {"NO_PROXY bypasses", {.http = nowhere, .no_proxy = "127.0.0.1"}, false},
        {"REQUEST_METHOD ignores HTTP_PROXY", {.http = nowhere, .request_method = true}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const http::NetworkSettings network{.proxies = http::proxy_settings(c.variables)};
        // Through the proxy the target is the closed port (never contacted);
        // directly it is the server itself.
        const std::string target = c.through_proxy ? nowhere + "/via" : server.url("/via");
        auto response = http::send(get(target, network));
        ASSERT_TRUE(response) << response.error().display();
        auto seen = server.requests();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().target, c.through_proxy ? target : "/via");
    }
}

// The program reads its network settings once, at start; a request never
// looks at the process environment, where libcurl or OpenSSL would find
// proxies and certificates of their own.
TEST(Http, TheProcessEnvironmentNamesNeitherProxyNorTrust) {
    ScopedEnv env;
    zelvo_test::TempDir dir;
    const auto tls = zelvo_test::make_tls_files(dir.path());
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(zelvo_test::closed_port());
    for (const char* name : {"HTTP_PROXY", "http_proxy", "ALL_PROXY"})
        env.set(name, nowhere);
    env.set("SSL_CERT_FILE", tls.ca_cert.string());
    TestServer plain(ok_text);
    TestServer secure(ok_text, tls);

    auto direct = http::send(get(plain.url("/direct")));
    ASSERT_TRUE(direct) << direct.error().display();
    EXPECT_EQ(plain.requests().back().target, "/direct");
    auto untrusted = http::send(get(secure.url("/")));
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().failure(), http::Error::Failure::Certificate)
        << untrusted.error().display();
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

TEST(Http, RedirectsThatWouldCarryASecretAwayAreRefused) {
    zelvo_test::TempDir dir;
    const auto tls = zelvo_test::make_tls_files(dir.path());
    TestServer elsewhere(ok_text);
    auto redirect_to_elsewhere = [&](const RecordedRequest& request) {
        const int status = std::stoi(request.target.substr(1));
        return zelvo_test::redirect_response(status, elsewhere.url("/landed"));
    };
    TestServer plain(redirect_to_elsewhere);
    TestServer secure(redirect_to_elsewhere, tls);
    struct Case {
        const char* name;
        std::string url;
        const char* method;
        std::string cause;
    };
    const Case cases[] = {
        {"https to http", secure.url("/302"), "GET", "redirect from https to http refused"},
        {"307 of a POST to another port", plain.url("/307"), "POST",
         "307 redirect to another origin refused: it would send the POST body there"},
        {"308 of a POST to another port", plain.url("/308"), "POST",
         "308 redirect to another origin refused: it would send the POST body there"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        http::Request request = get(c.url, trusting(tls.ca_cert));
        request.method = c.method;
        request.headers = {{"authorization", "Bearer secret-token"}};
        if (request.method == "POST")
            request.body = "client_assertion=signed";
        auto response = http::send(request);
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().kind(), http::Error::Kind::Redirect);
        EXPECT_EQ(response.error().display(), "error following redirect for url (" +
                                                  elsewhere.url("/landed") + "): " + c.cause);
        EXPECT_TRUE(elsewhere.requests().empty());
    }
}

TEST(Http, ProxyCredentialsNeverShowInErrorTexts) {
    const std::string closed = std::to_string(zelvo_test::closed_port());
    const std::string target = "https://127.0.0.1:" + closed + "/x";
    struct Case {
        const char* name;
        std::string https_proxy;
        std::string cause_prefix;
    };
    const Case cases[] = {
        {"port out of range", "http://agent:s3cr3t-pw@127.0.0.1:99999",
         "invalid proxy URL 'http://***@127.0.0.1:99999': "},
        {"bracket left open", "http://agent:s3cr3t-pw@[::1",
         "invalid proxy URL 'http://***@[::1': "},
        {"slash inside the password", "http://agent:s3cr/3t-pw@127.0.0.1:99999",
         "invalid proxy URL 'http://***@127.0.0.1:99999': "},
        {"unreachable", "http://agent:s3cr3t-pw@127.0.0.1:" + closed, ""},
        {"unreachable, no scheme", "agent:s3cr3t-pw@127.0.0.1:" + closed, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto response =
            http::send(get(target, http::NetworkSettings{.proxies = {.https = c.https_proxy}}));
        ASSERT_FALSE(response);
        const std::string display = response.error().display();
        EXPECT_TRUE(display.starts_with("error sending request for url (" + target +
                                        "): " + c.cause_prefix))
            << display;
        for (const std::string& text : {display, response.error().diagnostic()}) {
            EXPECT_EQ(text.find("agent"), std::string::npos) << text;
            EXPECT_EQ(text.find("3t-pw"), std::string::npos) << text;
        }
    }
}

TEST(Http, ProxyCredentialsStillReachTheProxy) {
    TestServer proxy(ok_text);
    // "%40" and "%20" are the "@" and the space of the password.
    const http::ProxySettings proxies{.http = "http://agent:p%40ss%20w@127.0.0.1:" +
                                              std::to_string(proxy.port())};
    const std::string target =
        "http://127.0.0.1:" + std::to_string(zelvo_test::closed_port()) + "/via";
    auto response = http::send(get(target, http::NetworkSettings{.proxies = proxies}));
    ASSERT_TRUE(response) << response.error().display();
    auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, target);
    EXPECT_EQ(seen[0].header("proxy-authorization"), "Basic YWdlbnQ6cEBzcyB3");
}

TEST(Http, UserInfoOfAnyUrlIsRedactedFromTexts) {
    const std::string closed = std::to_string(zelvo_test::closed_port());
    ScopedEnv env;
    auto response = http::send(get("http://agent:s3cr3t-pw@127.0.0.1:" + closed + "/x"));
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().display().starts_with(
        "error sending request for url (http://***@127.0.0.1:" + closed + "/x): "))
        << response.error().display();
    EXPECT_EQ(response.error().diagnostic().find("s3cr3t"), std::string::npos);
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
