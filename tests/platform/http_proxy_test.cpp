#include "platform/http.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "http_proxy.hpp"
#include "http_requests.hpp"
#include "platform/environment.hpp"
#include "support/http_server.hpp"
#include "support/test_support.hpp"

namespace http = zelvo_platform::http;
using namespace zelvo_test;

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
