#include "platform/url.hpp"

#include <gtest/gtest.h>

#include <optional>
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

TEST(Url, PartsAreReadOnceFromTheText) {
    struct Case {
        const char* text;
        const char* href;
        const char* href_without_user_info;
        const char* scheme;
        const char* written_scheme;
        const char* host;
        const char* port;
        const char* path;
        std::optional<std::string> query;
        std::optional<std::string> user;
        std::optional<std::string> password;
    };
    const Case cases[] = {
        {"HTTPS://Id.Example/oidc", "https://Id.Example/oidc", "https://Id.Example/oidc", "https",
         "HTTPS", "Id.Example", "443", "/oidc", std::nullopt, std::nullopt, std::nullopt},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/", "http://127.0.0.1:8080/", "http",
         "http", "127.0.0.1", "8080", "/", std::nullopt, std::nullopt, std::nullopt},
        {"https://h.example/a/b?limit=1000", "https://h.example/a/b?limit=1000",
         "https://h.example/a/b?limit=1000", "https", "https", "h.example", "443", "/a/b",
         "limit=1000", std::nullopt, std::nullopt},
        {"http://agent:p%40ss%20w@[::1]:3128", "http://agent:p%40ss%20w@[::1]:3128/",
         "http://[::1]:3128/", "http", "http", "[::1]", "3128", "/", std::nullopt, "agent",
         "p@ss w"},
        {"socks5h://proxy.example", "socks5h://proxy.example/", "socks5h://proxy.example/",
         "socks5h", "socks5h", "proxy.example", "", "/", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto url = zelvo_platform::parse_absolute_url(c.text);
        ASSERT_TRUE(url) << url.error().display();
        EXPECT_EQ(url->text(), c.text);
        EXPECT_EQ(url->href(), c.href);
        EXPECT_EQ(url->href_without_user_info(), c.href_without_user_info);
        EXPECT_EQ(url->scheme(), c.scheme);
        EXPECT_EQ(url->written_scheme(), c.written_scheme);
        EXPECT_EQ(url->host(), c.host);
        EXPECT_EQ(url->port(), c.port);
        EXPECT_EQ(url->path(), c.path);
        EXPECT_EQ(url->query(), c.query);
        EXPECT_EQ(url->user(), c.user);
        EXPECT_EQ(url->password(), c.password);
    }
}

TEST(Url, TextWithoutASchemeIsNoAbsoluteUrl) {
    auto parsed = zelvo_platform::parse_absolute_url("example.com/oidc");
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().display(), "invalid URL 'example.com/oidc': " + parsed.error().cause);
    EXPECT_EQ(parsed.error().diagnostic(),
              "UrlError { url: \"example.com/oidc\", cause: \"" + parsed.error().cause + "\" }");
}
