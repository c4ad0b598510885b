/*
 * Checks the client side of a well-known application directory: how its URL is built from the
 * issuer, how its JSON body is decoded, how one entry is picked by client identifier, and how that
 * entry's host name becomes a URL. The URL, decoding and debug-text tests call the functions
 * directly on literal input. The lookup tests run the whole path against a local test server or a
 * closed port, so a fault already covered by a direct test turns up again there wrapped as a
 * request error. Most tests loop over a table of cases. Expected entries are built by a shared
 * helper and compared as whole structs, so a field left unset is checked too.
 */
#include "zelvo_oidc/well_known.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/http_server.hpp"
#include "support/test_support.hpp"

using namespace zelvo_oidc;
using zelvo_test::CannedResponse;
using zelvo_test::RecordedRequest;
using zelvo_test::ScopedEnv;
using zelvo_test::TestServer;

namespace {

// Builds an entry with the fixed name "app" and leaves the type and the remaining optional fields
// as the struct initialises them. Tests that compare whole entries must set the type and name
// themselves.
ApplicationsWellKnown entry(std::string id, std::optional<std::string> client_identifier,
                            std::string hostname = "host.example") {
    ApplicationsWellKnown a;
    a.id = std::move(id);
    a.name = "app";
    a.hostname = std::move(hostname);
    a.client_identifier = std::move(client_identifier);
    return a;
}

}  // namespace

TEST(WellKnownUrl, IssuerLosesEveryTrailingOidc) {
    struct Case {
        const char* issuer;
        const char* url;
    };
    const Case cases[] = {
        {"https://id.example/oidc", "https://id.example/applications/.well-known?limit=1000"},
        {"https://id.example/oidc/oidc", "https://id.example/applications/.well-known?limit=1000"},
        {"https://id.example/oidc/",
         "https://id.example/oidc//applications/.well-known?limit=1000"},
        {"https://id.example/", "https://id.example//applications/.well-known?limit=1000"},
        {"https://id.example/base/oidc",
         "https://id.example/base/applications/.well-known?limit=1000"},
        {"https://id.example/OIDC", "https://id.example/OIDC/applications/.well-known?limit=1000"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(applications_well_known_url(c.issuer), c.url) << c.issuer;
    }
}

// The scheme comes out in lower case however the issuer spells it. The issuer's host and path play
// no part, and whatever follows the host name, such as a port, a path or a final slash, is kept as
// it was given.
TEST(WellKnownUrl, HostnameTakesTheSchemeOfTheIssuer) {
    struct Case {
        const char* hostname;
        const char* issuer;
        const char* url;
    };
    const Case cases[] = {
        {"stats.example", "https://id.example/oidc", "https://stats.example"},
        {"stats.example", "http://id.example/oidc", "http://stats.example"},
        {"stats.example", "HTTPS://id.example/oidc", "https://stats.example"},
        {"stats.example", "hTtPs://id.example/oidc", "https://stats.example"},
        {"stats.example", "HTTP://id.example/oidc", "http://stats.example"},
        {"stats.example:8443", "https://id.example", "https://stats.example:8443"},
        {"stats.example/api/", "https://id.example", "https://stats.example/api/"},
    };
    for (const Case& c : cases) {
        const zelvo_platform::Url issuer = zelvo_test::parsed_url(c.issuer);
        EXPECT_EQ(hostname_to_url(c.hostname, issuer), c.url) << c.hostname << " " << c.issuer;
        // The entry's own method must give the same result as the free function, and a missing
        // client identifier must not matter to it.
        EXPECT_EQ(entry("x", std::nullopt, c.hostname).url(issuer), c.url);
    }
}

TEST(WellKnownUrl, HostNamesThatCouldSendTheTokensElsewhereAreRefused) {
    struct Case {
        const char* name;
        // A std::string and not a plain pointer, so that the NUL case can hold a zero byte: 13
        // characters, the zero and 5 more make the 19 passed to its constructor.
        std::string hostname;
        const char* reason;  // nothing: accepted
    };
    // The international name is split into two literals because a \x escape takes in every hex
    // digit after it, and the "c" of "cher" is one. That name is accepted while spaces and a
    // control character encoded in UTF-8 are refused, so the check cannot simply turn away all
    // non-ASCII bytes. Tab and line break count as white space here, not as control characters.
    const Case cases[] = {
        {"host, port and path", "stats.example:8443/api/v1/", nullptr},
        {"IPv6 literal", "[::1]:8443", nullptr},
        {"percent-encoded path", "stats.example/a%20b", nullptr},
        {"international name",
         "b\xC3\xBC"
         "cher.example",
         nullptr},
        {"user-info", "stats.example@evil.example", "it holds user-info (@)"},
        {"user-info with a password", "user:pw@stats.example", "it holds user-info (@)"},
        {"space", "stats.example /x", "it holds white space"},
        {"tab", "stats.example\t", "it holds white space"},
        {"line break", "stats.example\r\nx-injected: 1", "it holds white space"},
        {"no-break space", "stats.example\xC2\xA0", "it holds white space"},
        {"ideographic space", "stats\xE3\x80\x80.example", "it holds white space"},
        {"NUL", std::string("stats.example\0.evil", 19), "it holds a control character"},
        {"escape", "stats\x1B[2J.example", "it holds a control character"},
        {"delete", "stats\x7F.example", "it holds a control character"},
        {"C1 control", "stats\xC2\x9B.example", "it holds a control character"},
        {"query", "evil.example?stats.example", "it holds a query (?)"},
        {"fragment", "evil.example#stats.example", "it holds a fragment (#)"},
        {"backslash", "evil.example\\stats.example", "it holds a backslash (\\)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const zelvo_platform::Url issuer = zelvo_test::parsed_url("https://id.example/oidc");
        auto url = hostname_to_url(c.hostname, issuer);
        auto entry_url = entry("x", "stats-api", c.hostname).url(issuer);
        if (c.reason == nullptr) {
            // An accepted name follows the scheme unchanged: "%20" stays encoded, and the
            // international name keeps its UTF-8 bytes.
            EXPECT_EQ(url, "https://" + c.hostname);
            EXPECT_EQ(entry_url, "https://" + c.hostname);
            continue;
        }
        // Stops the test here if a URL came back, since the lines below read the error. The `*url`
        // in the message is evaluated only when the assertion fails, which is when there is a
        // value to read.
        ASSERT_FALSE(url.has_value()) << *url;
        ASSERT_FALSE(entry_url.has_value()) << *entry_url;
        const auto* invalid = url.error().get_if<WellKnownApplicationsError::InvalidHostname>();
        ASSERT_NE(invalid, nullptr) << url.error().diagnostic();
        // The error carries the name raw, control characters included; escaping takes place only
        // when the error is turned into text.
        EXPECT_EQ(invalid->hostname, c.hostname);
        EXPECT_EQ(invalid->reason, c.reason);
        EXPECT_EQ(entry_url.error().diagnostic(), url.error().diagnostic());
    }
}

// The name holds a real line break, and both texts must show it as a backslash and an "n", so that
// a host name from the directory cannot start a new line in a log.
TEST(WellKnownUrl, TheInvalidHostNameErrorShowsTheNameEscaped) {
    const WellKnownApplicationsError error =
        WellKnownApplicationsError::InvalidHostname{"a\n@b", "it holds white space"};
    EXPECT_EQ(error.display(), "Invalid host name \"a\\n@b\": it holds white space");
    EXPECT_EQ(error.diagnostic(),
              "InvalidHostname { hostname: \"a\\n@b\", reason: \"it holds white space\" }");
}

// The first entry uses the camel-case keys and the second the snake-case ones, and both must fill
// the same fields. A null optional reads as absent. The unknown key appears twice on purpose:
// repeats are an error only for known keys, as the next test shows.
TEST(WellKnownDecode, ReadsEntriesWithAliasesNullsAndUnknownKeys) {
    const std::string body = R"(
      {"extra": {"nested": [1, 2]}, "applications": [
        {"id": "a1", "type": "server_matrix", "name": "Chat", "description": null,
         "ipv4": "10.0.0.1", "hostname": "chat.example", "clientIdentifier": "chat",
         "chainId": "7", "contractCheckBalance": "0x1", "isHidden": true,
         "unknown": 1, "unknown": 2},
        {"id": "a2", "type": "client_kyc", "name": "Stats", "hostname": "stats.example:8443",
         "client_identifier": "stats-api", "is_hidden": null}
      ], "total": 18446744073709551615}
    )";
    auto decoded = decode_applications_well_known(body);
    ASSERT_TRUE(decoded) << decoded.error();
    // This is 2^64 - 1, the largest value the field can hold; a detour through a double would
    // round it. It also shows that the total is not checked against the number of entries, which
    // is two.
    EXPECT_EQ(decoded->total, 18446744073709551615u);
    ASSERT_EQ(decoded->applications.size(), 2u);

    // The description stays unset in the expected entry, so the comparison below also proves that
    // its null was read as no value.
    ApplicationsWellKnown chat = entry("a1", "chat", "chat.example");
    chat.type = ApplicationType::ServerMatrix;
    chat.name = "Chat";
    chat.ipv4 = "10.0.0.1";
    chat.chain_id = "7";
    chat.contract_check_balance = "0x1";
    chat.is_hidden = true;
    EXPECT_EQ(decoded->applications[0], chat);

    ApplicationsWellKnown stats = entry("a2", "stats-api", "stats.example:8443");
    stats.type = ApplicationType::ClientKyc;
    stats.name = "Stats";
    EXPECT_EQ(decoded->applications[1], stats);
}

TEST(WellKnownDecode, EachKindOfFaultFailsTheWholeBody) {
    // An entry with every required key, to which a case adds its fault.
    const std::string base = R"("id":"a","type":"server","name":"n","hostname":"h")";
    // The extra text is placed directly after the last key, so it must begin with a comma. For
    // example `,"id":"b"` yields an entry with two ids.
    auto with_entry = [&](const std::string& extra) {
        return R"({"applications":[{)" + base + extra + R"(}],"total":1})";
    };
    struct Case {
        const char* name;
        std::string body;
        // Only the start of the expected error, so a case can leave out the column number or the
        // rest of a long list.
        std::string message;
    };
    const Case cases[] = {
        {"total missing", R"({"applications":[]})", "missing field `total`"},
        {"total under another case", R"({"applications":[],"Total":1})", "missing field `total`"},
        {"applications missing", R"({"total":0})", "missing field `applications`"},
        {"negative total", R"({"applications":[],"total":-1})",
         "invalid value: integer `-1`, expected u64"},
        {"fractional total", R"({"applications":[],"total":1.5})",
         "invalid type: floating point `1.5`, expected u64"},
        {"total above 64 bits", R"({"applications":[],"total":18446744073709551616})",
         "invalid type: floating point"},
        {"total as text", R"({"applications":[],"total":"1"})",
         "invalid type: string \"1\", expected u64"},
        {"total twice", R"({"applications":[],"total":1,"total":1})", "duplicate field `total`"},
        {"not an object", "[]",
         "invalid type: sequence, expected struct ApplicationsWellKnownResponse"},
        {"applications not a list", R"({"applications":{},"total":0})",
         "invalid type: map, expected a sequence"},
        {"entry not an object", R"({"applications":["a"],"total":1})",
         "invalid type: string \"a\", expected struct ApplicationsWellKnown"},
        {"entry without hostname",
         R"({"applications":[{"id":"a","type":"server","name":"n"}],)"
         R"("total":1})",
         "missing field `hostname`"},
        {"client identifier under both names",
         with_entry(R"(,"client_identifier":"x","clientIdentifier":"x")"),
         "duplicate field `client_identifier`"},
        {"is_hidden under both names", with_entry(R"(,"isHidden":true,"is_hidden":null)"),
         "duplicate field `is_hidden`"},
        {"id twice", with_entry(R"(,"id":"b")"), "duplicate field `id`"},
        {"unknown type",
         R"({"applications":[{"id":"a","type":"database","name":"n",)"
         R"("hostname":"h"}],"total":1})",
         "unknown variant \"database\", expected one of `server`, `server_matrix`, "
         "`server_discourse`, `server_oauth2`, `server_blockchain`, `client`, `client_oidc`, "
         "`client_kyc`"},
        {"type in another case",
         R"({"applications":[{"id":"a","type":"Server","name":"n",)"
         R"("hostname":"h"}],"total":1})",
         "unknown variant \"Server\""},
        {"type with a line break and a forged log line",
         R"({"applications":[{"id":"a","type":"x\n09:15:02 [ERROR] forged\u001b[0m","name":"n",)"
         R"("hostname":"h"}],"total":1})",
         "unknown variant \"x\\n09:15:02 [ERROR] forged\\u{1b}[0m\", expected one of `server`"},
        {"type as a number",
         R"({"applications":[{"id":"a","type":3,"name":"n",)"
         R"("hostname":"h"}],"total":1})",
         "invalid type: integer `3`, expected variant identifier"},
        {"required text null",
         R"({"applications":[{"id":"a","type":"server","name":null,)"
         R"("hostname":"h"}],"total":1})",
         "invalid type: null, expected a string"},
        {"optional text as number", with_entry(R"(,"ipv4":4)"),
         "invalid type: integer `4`, expected a string"},
        {"is_hidden as text", with_entry(R"(,"is_hidden":"yes")"),
         "invalid type: string \"yes\", expected a boolean"},
        {"trailing content", R"({"applications":[],"total":0} x)",
         "trailing characters at line 1 column"},
        {"two objects", R"({"applications":[],"total":0}{})", "trailing characters"},
        {"empty body", "", "EOF while parsing a value at line 1 column 0"},
        {"cut short", R"({"applications":[)", "EOF while parsing a value"},
        {"not JSON", "<html>", "syntax error at line 1 column"},
    };
    for (const Case& c : cases) {
        auto decoded = decode_applications_well_known(c.body);
        ASSERT_FALSE(decoded) << c.name;
        EXPECT_TRUE(decoded.error().starts_with(c.message))
            << c.name << ": got \"" << decoded.error() << "\"";
    }
}

// An empty list stays on one line, while a filled one puts each field on its own line and spreads
// a present optional over three. The type prints as its enumerator, ServerOauth2, not as the JSON
// spelling "server_oauth2". Quotes, backslashes and line breaks in text are escaped.
TEST(WellKnownDebugText, EntriesUseTheIndentedLayout) {
    EXPECT_EQ(debug_text(std::vector<ApplicationsWellKnown>{}), "[]");

    ApplicationsWellKnown a = entry("a\"1", "stats-api", "h\\x");
    a.type = ApplicationType::ServerOauth2;
    a.name = "line\nbreak";
    a.is_hidden = false;
    EXPECT_EQ(debug_text(std::vector<ApplicationsWellKnown>{a}),
              "[\n"
              "    ApplicationsWellKnown {\n"
              "        id: \"a\\\"1\",\n"
              "        type: ServerOauth2,\n"
              "        name: \"line\\nbreak\",\n"
              "        description: None,\n"
              "        ipv4: None,\n"
              "        hostname: \"h\\\\x\",\n"
              "        client_identifier: Some(\n"
              "            \"stats-api\",\n"
              "        ),\n"
              "        chain_id: None,\n"
              "        contract_check_balance: None,\n"
              "        is_hidden: Some(\n"
              "            false,\n"
              "        ),\n"
              "    },\n"
              "]");
}

namespace {

// The total is a fixed 3 whatever the number of entries, so the lookups that succeed also show
// that a wrong total does no harm. Several entries must arrive already joined by commas; an empty
// string gives an empty list.
std::string directory(const std::string& entries) {
    return R"({"applications":[)" + entries + R"(],"total":3})";
}

// The host name is derived from the id, so "s" gives "s.example". The id goes into the JSON
// unescaped and must not need escaping, and `more` is either empty or begins with a comma.
std::string app(const std::string& id, const std::string& more) {
    return R"({"id":")" + id + R"(","type":"server","name":"n","hostname":")" + id +
           R"(.example")" + more + "}";
}

}  // namespace

// The handler gives the same answer to any request, so a wrong path or a missing header would not
// make the lookup fail. The recorded request is therefore checked separately at the end.
TEST(WellKnownLookup, FetchesTheDirectoryWithTheBearerToken) {
    ScopedEnv env;
    TestServer server([](const RecordedRequest&) {
        return zelvo_test::json_response(
            directory(app("s", R"(,"client_identifier":"stats-api")")));
    });
    ProviderMetadata metadata;
    metadata.issuer = server.url("/oidc");
    auto found = get_well_known_application_by_client_identifier(metadata, "tok", "stats-api", {});
    ASSERT_TRUE(found) << found.error().diagnostic();
    EXPECT_EQ(found->hostname, "s.example");
    // The directory gives no scheme; "http" comes from the issuer, which here is the test server.
    EXPECT_EQ(found->url(zelvo_test::parsed_url(metadata.issuer)), "http://s.example");

    auto seen = server.requests();
    // Exactly one request may be sent, and the check must come before the reads of `seen[0]`.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/applications/.well-known?limit=1000");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer tok");
    EXPECT_EQ(seen[0].header("accept"), "*/*");
}

// Identifiers are compared byte for byte, with no trimming or case folding, and the first match in
// directory order wins. An entry marked hidden is still found, and one whose identifier is missing
// or null is passed over without ending the search.
TEST(WellKnownLookup, SelectsTheFirstExactMatch) {
    ScopedEnv env;
    struct Case {
        const char* name;
        std::string entries;
        std::optional<std::string> found_id;  // none: NotFound
    };
    const Case cases[] = {
        {"first of two matches",
         app("one", R"(,"client_identifier":"stats-api")") + "," +
             app("two", R"(,"client_identifier":"stats-api")"),
         "one"},
        {"letter case differs", app("up", R"(,"client_identifier":"Stats-Api")"), std::nullopt},
        {"surrounding space", app("sp", R"(,"client_identifier":" stats-api")"), std::nullopt},
        {"camel-case key", app("camel", R"(,"clientIdentifier":"stats-api")"), "camel"},
        {"hidden client entry", app("hid", R"(,"client_identifier":"stats-api","is_hidden":true)"),
         "hid"},
        {"entries without identifier are skipped",
         app("none", "") + "," + app("null", R"(,"client_identifier":null)") + "," +
             app("last", R"(,"client_identifier":"stats-api")"),
         "last"},
        {"empty directory", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own server, which ends with the loop pass, so the handler can hold the
        // case by reference.
        TestServer server([&](const RecordedRequest&) {
            return zelvo_test::json_response(directory(c.entries));
        });
        ProviderMetadata metadata;
        metadata.issuer = server.url("/oidc");
        auto found =
            get_well_known_application_by_client_identifier(metadata, "t", "stats-api", {});
        if (c.found_id) {
            ASSERT_TRUE(found) << found.error().diagnostic();
            EXPECT_EQ(found->id, *c.found_id);
        } else {
            ASSERT_FALSE(found);
            // A directory that was read but has no match gives its own error, distinct from the
            // request errors tested next.
            EXPECT_EQ(found.error().diagnostic(), "NotFound");
        }
    }
}

// Two kinds of failure end in the same error type: a status of 400 or above, whose text names the
// URL, and a body that cannot be decoded, whose text does not. The 204 is of the second kind: its
// status passes, and then the empty body fails with the same message the decoder gives for empty
// input.
TEST(WellKnownLookup, FailuresArriveAsRequestErrors) {
    ScopedEnv env;
    struct Case {
        const char* name;
        CannedResponse answer;
        std::string text;  // display of the carried HTTP error, before " for url" when it has one
        bool has_url;
    };
    const Case cases[] = {
        {"404", CannedResponse{404, {}, "{}"}, "HTTP status client error (404 Not Found)", true},
        {"503", CannedResponse{503, {}, ""}, "HTTP status server error (503 Service Unavailable)",
         true},
        {"204 without body", CannedResponse{204, {}, ""},
         "error decoding response body: EOF while parsing a value at line 1 column 0", false},
        {"200 with a bad total", zelvo_test::json_response(R"({"applications":[],"total":-5})"),
         "error decoding response body: invalid value: integer `-5`, expected u64", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server([&](const RecordedRequest&) { return c.answer; });
        ProviderMetadata metadata;
        metadata.issuer = server.url("/oidc");
        auto found =
            get_well_known_application_by_client_identifier(metadata, "t", "stats-api", {});
        ASSERT_FALSE(found);
        auto* request_error = found.error().get_if<WellKnownApplicationsError::RequestError>();
        ASSERT_NE(request_error, nullptr) << found.error().diagnostic();
        // The issuer ends in "/oidc", but the URL in the error is the one requested, without that
        // part.
        const std::string url = server.url("/applications/.well-known?limit=1000");
        EXPECT_EQ(request_error->error.display(),
                  c.has_url ? c.text + " for url (" + url + ")" : c.text);
        EXPECT_TRUE(found.error().diagnostic().starts_with("RequestError(Error { kind: "));
    }
}

// A 300 stands for the statuses that are neither success nor error: its body is decoded and
// searched just like that of a 200.
TEST(WellKnownLookup, AnyStatusBelow400HasItsBodyDecoded) {
    ScopedEnv env;
    TestServer server([](const RecordedRequest&) {
        CannedResponse answer =
            zelvo_test::json_response(directory(app("s", R"(,"client_identifier":"stats-api")")));
        answer.status = 300;
        return answer;
    });
    ProviderMetadata metadata;
    metadata.issuer = server.url("/oidc");
    auto found = get_well_known_application_by_client_identifier(metadata, "t", "stats-api", {});
    ASSERT_TRUE(found) << found.error().diagnostic();
    EXPECT_EQ(found->id, "s");
}

TEST(WellKnownLookup, UnreachableDirectoryAndUnusableTokenAreRequestErrors) {
    ScopedEnv env;
    ProviderMetadata metadata;
    // Nothing is expected to listen on this port, so the connection itself fails and no HTTP
    // status is ever received.
    metadata.issuer = "http://127.0.0.1:" + std::to_string(zelvo_test::closed_port()) + "/oidc";
    auto refused = get_applications_well_known(metadata, "t", {});
    ASSERT_FALSE(refused);
    // The check stops after "): " because the cause that follows is worded by the system or the
    // HTTP library.
    EXPECT_TRUE(
        refused.error().display().starts_with("Request error: error sending request for url (" +
                                              applications_well_known_url(metadata.issuer) + "): "))
        << refused.error().display();

    // A line break is not allowed in a header value, so building the request fails. The issuer
    // still points to the closed port, so the "builder error" in place of a sending error shows
    // that the token is refused before any connection is tried.
    auto bad_token = get_applications_well_known(metadata, "tok\nen", {});
    ASSERT_FALSE(bad_token);
    EXPECT_TRUE(bad_token.error().display().starts_with("Request error: builder error"));
    // The token must not leak into the error text. Only its first part is searched for, because an
    // escaped line break would hide the whole token from the search; this also means the text may
    // not contain the word "token".
    EXPECT_EQ(bad_token.error().diagnostic().find("tok"), std::string::npos);
}
