#include "zelvo_oidc/provider_hints.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using namespace zelvo_oidc;

TEST(HttpDate, ThePreferredFormOnly) {
    const auto nov6 = std::chrono::sys_days(std::chrono::year(1994) / 11 / 6);
    const struct {
        const char* text;
        std::optional<std::chrono::sys_seconds> expected;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", nov6 + 8h + 49min + 37s},
        {"Wed, 16 Dec 2026 17:40:02 GMT",
         std::chrono::sys_days(std::chrono::year(2026) / 12 / 16) + 17h + 40min + 2s},
        {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},  // obsolete forms
        {"Sun Nov  6 08:49:37 1994", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Sun, 0x Nov 1994 08:49:37 GMT", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_http_date(c.text), c.expected) << c.text;
    }
}

TEST(ClockSkew, NamedOnceAndAgainOnlyWhenTheDifferenceMovesMaterially) {
    const auto provider = std::chrono::sys_days(std::chrono::year(2026) / 12 / 16) + 12h;
    const struct {
        const char* name;
        std::chrono::seconds local_minus_provider;
        const char* warning;  // nullptr: none
    } steps[] = {
        {"in step", 2s, nullptr},
        {"just within the limit", -60s, nullptr},
        {"an hour ahead", 3600s,
         "The local clock is 3600 s ahead of the provider's (the Date of its response); the "
         "provider may refuse this device's signed assertions until the clock is right"},
        {"the same again", 3600s, nullptr},
        {"a little drift", 3650s, nullptr},
        {"drifted on by more than a minute", 3661s,
         "The local clock is 3661 s ahead of the provider's (the Date of its response); the "
         "provider may refuse this device's signed assertions until the clock is right"},
        {"set right", 0s, nullptr},
        {"behind, after being right", -120s,
         "The local clock is 120 s behind the provider's (the Date of its response); the "
         "provider may refuse this device's signed assertions until the clock is right"},
    };
    ClockSkewWatch watch;
    for (const auto& step : steps) {
        auto warning = watch.observe(provider, provider + step.local_minus_provider);
        if (step.warning) {
            EXPECT_EQ(warning, std::optional<std::string>(step.warning)) << step.name;
        } else {
            EXPECT_EQ(warning, std::nullopt) << step.name;
        }
    }
}

// The one difference a log line and the check both tell, in their digits.
TEST(ClockSkew, TheLimitAndTheWordsForEachDirection) {
    const auto provider = std::chrono::sys_days(std::chrono::year(2026) / 12 / 16) + 12h;
    const struct {
        std::chrono::seconds local_minus_provider;
        bool beyond;
        const char* plain;
        const char* grouped;
    } cases[] = {
        {0s, false, "0 s behind the provider's", "0 s behind the provider's"},
        {60s, false, "60 s ahead of the provider's", "60 s ahead of the provider's"},
        {-60s, false, "60 s behind the provider's", "60 s behind the provider's"},
        {61s, true, "61 s ahead of the provider's", "61 s ahead of the provider's"},
        {-7200s, true, "7200 s behind the provider's", "7,200 s behind the provider's"},
        {1234567s, true, "1234567 s ahead of the provider's",
         "1,234,567 s ahead of the provider's"},
    };
    for (const auto& c : cases) {
        const ClockSkew skew(provider + c.local_minus_provider, provider);
        SCOPED_TRACE(c.plain);
        EXPECT_EQ(skew.difference(), c.local_minus_provider);
        EXPECT_EQ(skew.beyond_limit(), c.beyond);
        EXPECT_EQ(skew.gap_text(SecondsDigits::Plain), c.plain);
        EXPECT_EQ(skew.gap_text(SecondsDigits::Grouped), c.grouped);
    }
}

TEST(TokenRefusal, ThePeersReasonEscapedCappedAndWithoutCredentials) {
    const std::string jwt =
        "eyJhbGciOiJSUzI1NiJ9.eyJpc3MiOiJkZXZpY2UifQ.c2lnbmF0dXJlc2lnbmF0dXJlc2ln";
    const struct {
        const char* name;
        int status;
        std::string body;
        std::optional<std::string> warning;
    } cases[] = {
        {"a refused assertion", 400,
         R"({"error":"invalid_client","error_description":"client assertion iat in the future"})",
         R"(The provider refused the token request (400 Bad Request): error "invalid_client", )"
         R"(error_description "client assertion iat in the future")"},
        {"no description", 401, R"({"error":"invalid_client"})",
         R"(The provider refused the token request (401 Unauthorized): error "invalid_client")"},
        {"control characters escaped", 400,
         "{\"error\":\"invalid_request\",\"error_description\":\"line\\nnext\\u001b[31m\"}",
         R"(The provider refused the token request (400 Bad Request): error "invalid_request", )"
         R"(error_description "line\nnext\u{1b}[31m")"},
        {"an echoed assertion left out", 400,
         R"({"error":"invalid_client","error_description":"bad assertion )" + jwt + R"( here"})",
         R"(The provider refused the token request (400 Bad Request): error "invalid_client", )"
         R"(error_description "bad assertion [left out] here")"},
        {"a long key-like run left out", 400,
         R"({"error":"invalid_grant","error_description":"secret=c2VjcmV0c2VjcmV0c2VjcmV0c2Vj"})",
         R"(The provider refused the token request (400 Bad Request): error "invalid_grant", )"
         R"(error_description "[left out]")"},
        {"an error code out of its alphabet", 400, R"({"error":"a\"b"})",
         "The provider refused the token request (400 Bad Request): error (not a valid error "
         "code)"},
        {"not JSON", 400, "<html>Bad Request</html>", std::nullopt},
        {"no error member", 401, R"({"message":"no"})", std::nullopt},
        {"error not a string", 401, R"({"error":5})", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(token_refusal_warning(c.status, c.body), c.warning) << c.name;
        // The reason the check shows comes with the warning, and is as safe.
        auto reason = token_refusal_reason(c.body);
        EXPECT_EQ(reason.has_value(), c.warning.has_value()) << c.name;
        if (reason) {
            EXPECT_TRUE(c.warning->ends_with(reason->substr(reason->find(' ') + 1)) ||
                        reason->find(' ') == std::string::npos)
                << c.name << ": " << *reason;
            EXPECT_EQ(reason->find(jwt.substr(0, 10)), std::string::npos) << c.name;
        }
    }
    EXPECT_EQ(token_refusal_reason(cases[0].body),
              R"(invalid_client "client assertion iat in the future")");
    EXPECT_EQ(token_refusal_reason(cases[1].body), "invalid_client");
    EXPECT_EQ(token_refusal_reason(R"({"error":"a\"b","error_description":"x"})"),
              R"((not a valid error code) "x")");
}

TEST(TokenRefusal, ALongDescriptionIsCapped) {
    std::string body = R"({"error":"invalid_client","error_description":")";
    for (int word = 0; word < 200; ++word) {
        body += "word ";
    }
    body += R"("})";
    auto warning = token_refusal_warning(400, body);
    ASSERT_TRUE(warning);
    EXPECT_LT(warning->size(), 330u) << *warning;
    EXPECT_TRUE(warning->ends_with("...\"")) << *warning;
}

}  // namespace
