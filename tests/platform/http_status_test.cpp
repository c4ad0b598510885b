#include <gtest/gtest.h>

#include <string>

#include "platform/http.hpp"

namespace {

namespace http = zelvo_platform::http;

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

}  // namespace
