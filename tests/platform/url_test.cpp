#include "platform/url.hpp"

#include <gtest/gtest.h>

#include <string>

TEST(Url, UserInfoIsRedactedFromUrlsAndTexts) {
    struct Case {
        const char* given;
        const char* url_form;   // redact_url_user_info
        const char* text_form;  // redact_user_info_in_text
    };
    const Case cases[] = {
        {"http://user:pw@proxy:3128/", "http://***@proxy:3128/", "http://***@proxy:3128/"},
        {"user:pw@proxy:3128", "***@proxy:3128", "user:pw@proxy:3128"},
        {"https://host/path@x?q=a@b", "https://host/path@x?q=a@b", "https://host/path@x?q=a@b"},
        {"socks5h://u@[::1]:1080", "socks5h://***@[::1]:1080", "socks5h://***@[::1]:1080"},
        {"http://a:b@c:d@host", "http://***@host", "http://***@host"},
        {"Unsupported proxy syntax in 'http://u:pw@h:99999': Port number was not a decimal "
         "number between 0 and 65535",
         nullptr,
         "Unsupported proxy syntax in 'http://***@h:99999': Port number was not a decimal "
         "number between 0 and 65535"},
        {"from http://a:1@x/ to https://b:2@y/ and mail me@home", nullptr,
         "from http://***@x/ to https://***@y/ and mail me@home"},
        {"no URL at all", "no URL at all", "no URL at all"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        if (c.url_form) {
            EXPECT_EQ(zelvo_platform::redact_url_user_info(c.given), c.url_form);
        }
        EXPECT_EQ(zelvo_platform::redact_user_info_in_text(c.given), c.text_form);
    }
}

TEST(Url, InvalidUrlErrorShowsNoUserInfo) {
    auto parsed = zelvo_platform::parse_absolute_url("https://device:s3cret@exa mple.test/oidc");
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().display().find("s3cret"), std::string::npos)
        << parsed.error().display();
    EXPECT_EQ(parsed.error().diagnostic().find("s3cret"), std::string::npos);
}
