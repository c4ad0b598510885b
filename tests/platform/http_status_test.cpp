#include "platform/http.hpp"

#include <gtest/gtest.h>

#include <string>

#include "http_requests.hpp"
#include "support/http_server.hpp"
#include "support/test_support.hpp"

namespace http = zelvo_platform::http;
using namespace zelvo_test;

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

// The lookup's edges: the first and last codes of the table, codes on either
// side of a gap, and codes past both ends.
TEST(HttpStatus, EachRegisteredCodeHasItsPhraseAndEveryOtherCodeNone) {
    struct Case {
        int status;
        const char* text;
    };
    const Case cases[] = {
        {100, "100 Continue"},
        {511, "511 Network Authentication Required"},
        {226, "226 IM Used"},
        {307, "307 Temporary Redirect"},
        {429, "429 Too Many Requests"},
        {451, "451 Unavailable For Legal Reasons"},
        {306, "306 <unknown status code>"},
        {419, "419 <unknown status code>"},
        {99, "99 <unknown status code>"},
        {512, "512 <unknown status code>"},
        {0, "0 <unknown status code>"},
        {-1, "-1 <unknown status code>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(http::status_text(c.status), c.text);
    }
}
