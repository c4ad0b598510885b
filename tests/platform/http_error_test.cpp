#include "platform/http.hpp"

#include <gtest/gtest.h>

#include <string>

#include "http_requests.hpp"
#include "platform/url.hpp"
#include "support/http_server.hpp"
#include "support/test_support.hpp"

namespace http = zelvo_platform::http;
using namespace zelvo_test;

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
