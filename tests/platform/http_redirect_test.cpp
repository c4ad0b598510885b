#include "http_redirect.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "http_requests.hpp"
#include "platform/http.hpp"
#include "support/http_server.hpp"
#include "support/test_support.hpp"

namespace http = zelvo_platform::http;
using namespace zelvo_test;

namespace {

zelvo_platform::Url url(std::string scheme, std::string host, std::string port) {
    return zelvo_test::parsed_url(scheme + "://" + host + ":" + port + "/next");
}

}  // namespace

TEST(HttpRedirect, OriginIsSchemeHostAndPort) {
    const zelvo_platform::Url from = url("http", "api.example.test", "80");
    struct Case {
        const char* name;
        zelvo_platform::Url target;
        bool same;
    };
    const Case cases[] = {
        {"same", url("http", "api.example.test", "80"), true},
        {"host in other letter case", url("http", "API.Example.TEST", "80"), true},
        {"other scheme", url("https", "api.example.test", "80"), false},
        {"other host", url("http", "example.test", "80"), false},
        {"other port", url("http", "api.example.test", "8080"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(http::same_origin(from, c.target), c.same);
    }
}

TEST(HttpRedirect, CredentialsAndBodiesStayWithTheirOrigin) {
    struct Case {
        const char* name;
        zelvo_platform::Url from;
        const char* method;
        int status;
        zelvo_platform::Url target;
        const char* refusal;  // "" when followed
        const char* method_after;
        bool keeps_authorization;
        bool keeps_body;
    };
    const zelvo_platform::Url plain = url("http", "h.test", "80");
    const zelvo_platform::Url secure = url("https", "h.test", "443");
    const Case cases[] = {
        {"same origin", secure, "POST", 307, secure, "", "POST", true, true},
        {"https to http", secure, "GET", 302, plain, "redirect from https to http refused", "",
         false, false},
        {"https to http, same port", secure, "GET", 302, url("http", "h.test", "443"),
         "redirect from https to http refused", "", false, false},
        {"http to https on the same host: the scheme alone changes the origin", plain, "GET", 302,
         url("https", "h.test", "80"), "", "GET", false, true},
        {"other port", secure, "GET", 302, url("https", "h.test", "8443"), "", "GET", false, true},
        {"307 of a POST to another origin", secure, "POST", 307, url("https", "x.test", "443"),
         "307 redirect to another origin refused: it would send the POST body there", "", false,
         false},
        {"308 of a POST to another origin", plain, "POST", 308, secure,
         "308 redirect to another origin refused: it would send the POST body there", "", false,
         false},
        {"307 of a PUT with a body to another origin", secure, "PUT", 307,
         url("https", "x.test", "443"),
         "307 redirect to another origin refused: it would send the PUT body there", "", false,
         false},
        {"302 of a POST to another origin becomes a GET", secure, "POST", 302,
         url("https", "x.test", "443"), "", "GET", false, false},
        {"303 to another origin", secure, "POST", 303, url("https", "x.test", "443"), "", "GET",
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        http::Hop hop{c.method,
                      c.from,
                      {{"authorization", "Bearer t"}, {"content-type", "application/json"}},
                      std::string("{\"a\":1}")};
        if (std::string(c.method) == "GET")
            hop.body.reset();
        auto next = http::follow_redirect(hop, c.status, c.target);
        if (*c.refusal != '\0') {
            ASSERT_FALSE(next);
            EXPECT_EQ(next.error(), c.refusal);
            continue;
        }
        ASSERT_TRUE(next) << next.error();
        EXPECT_EQ(next->url.href(), c.target.href());
        EXPECT_EQ(next->method, c.method_after);
        const bool has_authorization =
            std::any_of(next->headers.begin(), next->headers.end(),
                        [](const http::Header& h) { return h.first == "authorization"; });
        EXPECT_EQ(has_authorization, c.keeps_authorization);
        const bool had_body = hop.body.has_value();
        EXPECT_EQ(next->body.has_value(), had_body && c.keeps_body);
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
