#include "http_redirect.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/test_support.hpp"

namespace http = zelvo_platform::http;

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
