#include "platform/http.hpp"

#include <gtest/gtest.h>

#include <string>

#include "http_requests.hpp"
#include "support/http_server.hpp"
#include "support/test_support.hpp"

namespace http = zelvo_platform::http;
using namespace zelvo_test;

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
