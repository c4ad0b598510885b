#include "zelvo_oidc/oidc.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "identity_support.hpp"
#include "support/http_server.hpp"
#include "support/test_support.hpp"

using namespace zelvo_oidc;
using zelvo_test::CannedResponse;
using zelvo_test::RecordedRequest;
using zelvo_test::ScopedEnv;
using zelvo_test::TestServer;

namespace {

constexpr const char* kClientId = "3f1e2d4c-5b6a-4789-8abc-def012345678";

std::string metadata_json(
    const std::string& issuer, const std::string& jwks_uri,
    const std::string& extra = R"(,"token_endpoint":"https://t.example/token")") {
    return R"({"issuer":")" + issuer + R"(","authorization_endpoint":")" + issuer +
           R"(/auth","jwks_uri":")" + jwks_uri +
           R"(","response_types_supported":["code"],"subject_types_supported":["public"],)"
           R"("id_token_signing_alg_values_supported":["RS256"])" +
           extra + "}";
}

const char* kJwks = R"({"keys":[{"kty":"RSA","kid":"k1","n":"AQAB","e":"AQAB"}]})";

SigningKey fixture_key() {
    auto key = read_private_key(zelvo_test::fixture("identity/rsa_pkcs1.pem"));
    if (!key)
        throw std::runtime_error("fixture key: " + key.error().display());
    return *key;
}

// The value of `name` in a form body (no decoding needed for the fields
// checked here).
std::string form_field(const std::string& body, const std::string& name) {
    const std::string key = name + "=";
    std::size_t start = body.starts_with(key) ? 0 : body.find("&" + key);
    if (start == std::string::npos)
        return "";
    if (start > 0)
        ++start;
    start += key.size();
    return body.substr(start, body.find('&', start) - start);
}

}  // namespace

TEST(Discovery, ConfigurationUrlGetsOneSlash) {
    EXPECT_EQ(openid_configuration_url("https://id.example/oidc"),
              "https://id.example/oidc/.well-known/openid-configuration");
    EXPECT_EQ(openid_configuration_url("https://id.example/"),
              "https://id.example/.well-known/openid-configuration");
}

TEST(Discovery, ReadsTheDocumentAndTheKeySet) {
    ScopedEnv env;
    std::string issuer;
    TestServer server([&](const RecordedRequest& request) {
        if (request.target == "/oidc/.well-known/openid-configuration") {
            return CannedResponse{200,
                                  {{"content-type", "Application/JSON; charset=utf-8"}},
                                  metadata_json(issuer, issuer + "/jwks",
                                                R"(,"token_endpoint":"https://t/token","x":1)")};
        }
        return CannedResponse{200, {{"content-type", "application/jwk-set+json"}}, kJwks};
    });
    issuer = server.url("/oidc");

    auto metadata = discover_provider_metadata(zelvo_test::parsed_url(issuer), {});
    ASSERT_TRUE(metadata) << metadata.error().diagnostic();
    EXPECT_EQ(metadata->issuer, issuer);
    EXPECT_EQ(metadata->token_endpoint, "https://t/token");
    EXPECT_EQ(metadata->jwks_uri, issuer + "/jwks");
    EXPECT_EQ(metadata->id_token_signing_alg_values_supported, std::vector<std::string>{"RS256"});
    EXPECT_EQ(metadata->jwks.json, kJwks);

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    for (const RecordedRequest& request : seen) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.header("accept"), "application/json");
    }
    EXPECT_EQ(seen[1].target, "/oidc/jwks");
}

TEST(Discovery, EveryDepartureFromTheStepsFails) {
    ScopedEnv env;
    struct Case {
        const char* name;
        // Answers for the configuration and the key set; "{issuer}" and
        // "{jwks}" are filled in.
        std::function<CannedResponse(const std::string& issuer)> configuration;
        std::function<CannedResponse()> jwks;
        std::string diagnostic_start;  // after "Failed to discover OIDC metadata: "
        std::string display_part;
    };
    auto ok_config = [](const std::string& issuer) {
        return zelvo_test::json_response(metadata_json(issuer, issuer + "/jwks"));
    };
    auto ok_jwks = [] { return zelvo_test::json_response(kJwks); };
    const Case cases[] = {
        {"issuer with an extra slash",
         [](const std::string& issuer) {
             return zelvo_test::json_response(metadata_json(issuer + "/", issuer + "/jwks"));
         },
         ok_jwks, "IssuerMismatch { expected: ", "issuer mismatch"},
        {"status 404",
         [](const std::string&) {
             return CannedResponse{404, {}, ""};
         },
         ok_jwks, "Status(Error { kind: Status(404)", "HTTP status client error (404 Not Found)"},
        {"redirect not followed",
         [](const std::string& issuer) {
             return zelvo_test::redirect_response(302, issuer + "/elsewhere");
         },
         ok_jwks, "Status(Error { kind: Status(302)", "HTTP status redirection (302 Found)"},
        {"204 is not 200",
         [](const std::string&) {
             return CannedResponse{204, {}, ""};
         },
         ok_jwks, "Status(", "(204 No Content)"},
        {"content type html",
         [&](const std::string& issuer) {
             CannedResponse r = ok_config(issuer);
             r.headers = {{"content-type", "text/html"}};
             return r;
         },
         ok_jwks, "ContentType {", "unexpected content type \"text/html\""},
        {"json suffix is another type",
         [&](const std::string& issuer) {
             CannedResponse r = ok_config(issuer);
             r.headers = {{"content-type", "application/json-patch+json"}};
             return r;
         },
         ok_jwks, "ContentType {", "unexpected content type"},
        {"jwks_uri missing",
         [](const std::string& issuer) {
             std::string body = metadata_json(issuer, "");
             body.replace(body.find(R"("jwks_uri":"",)"), 14, "");
             return zelvo_test::json_response(body);
         },
         ok_jwks, "Document {", "missing field `jwks_uri`"},
        {"list of strings holds a number",
         [](const std::string& issuer) {
             std::string body = metadata_json(issuer, issuer + "/jwks");
             body.replace(body.find(R"(["code"])"), 8, "[1]");
             return zelvo_test::json_response(body);
         },
         ok_jwks, "Document {", "invalid type: integer `1`, expected a string"},
        {"not JSON", [](const std::string&) { return zelvo_test::json_response("{"); }, ok_jwks,
         "Document {", "EOF while parsing a value"},
        {"key set answers 500", ok_config,
         [] {
             return CannedResponse{500, {}, ""};
         },
         "Status(Error { kind: Status(500)", "/jwks)"},
        {"key set of the wrong type", ok_config,
         [] {
             return CannedResponse{200, {{"content-type", "text/plain"}}, kJwks};
         },
         "ContentType {", "/jwks)"},
        {"key set without keys", ok_config, [] { return zelvo_test::json_response("{}"); },
         "Document {", "missing field `keys`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string issuer;
        TestServer server([&](const RecordedRequest& request) {
            if (request.target == "/oidc/.well-known/openid-configuration") {
                return c.configuration(issuer);
            }
            return c.jwks();
        });
        issuer = server.url("/oidc");
        auto metadata = discover_provider_metadata(zelvo_test::parsed_url(issuer), {});
        ASSERT_FALSE(metadata);
        EXPECT_TRUE(metadata.error().diagnostic().starts_with("Failed to discover OIDC metadata: " +
                                                              c.diagnostic_start))
            << metadata.error().diagnostic();
        EXPECT_NE(metadata.error().display().find(c.display_part), std::string::npos)
            << metadata.error().display();
    }
}

// Which endpoint the agent may reach from which issuer: never with a weaker
// scheme than the issuer's, whatever the letter case.
TEST(Discovery, EndpointSchemeNoWeakerThanTheIssuers) {
    struct Case {
        const char* issuer;
        const char* endpoint;
        bool accepted;
    };
    const Case cases[] = {
        {"https://id.example/oidc", "https://id.example/token", true},
        {"https://id.example/oidc", "HTTPS://id.example/token", true},
        {"HTTPS://id.example/oidc", "https://id.example/token", true},
        {"https://id.example/oidc", "http://id.example/token", false},
        {"https://id.example/oidc", "HTTP://id.example/token", false},
        {"HTTPS://id.example/oidc", "http://id.example/token", false},
        {"https://id.example/oidc", "ftp://id.example/token", false},
        {"https://id.example/oidc", "/token", false},
        {"https://id.example/oidc", "", false},
        {"http://id.example/oidc", "http://id.example/token", true},
        {"http://id.example/oidc", "https://id.example/token", true},
        {"Http://id.example/oidc", "hTTp://id.example/token", true},
        {"http://id.example/oidc", "ftp://id.example/token", false},
        {"http://id.example/oidc", "/token", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.issuer) + " -> " + c.endpoint);
        auto ok =
            check_endpoint_scheme(zelvo_test::parsed_url(c.issuer), "token_endpoint", c.endpoint);
        EXPECT_EQ(ok.has_value(), c.accepted);
        if (!ok) {
            EXPECT_TRUE(ok.error().display().starts_with("refused token_endpoint \""))
                << ok.error().display();
        }
    }
    auto refused = check_endpoint_scheme(zelvo_test::parsed_url("https://id.example/oidc"),
                                         "jwks_uri", "http://u:secret@id.example/jwks");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().diagnostic(),
              "Failed to discover OIDC metadata: InsecureEndpoint { endpoint: \"jwks_uri\", url: "
              "\"http://***@id.example/jwks\", reason: \"its scheme \\\"http\\\" is weaker than "
              "the issuer's \\\"https\\\"\" }");
}

// An https provider that publishes its endpoints on http: discovery stops
// before anything is fetched from them.
TEST(Discovery, AnHttpsIssuerWithHttpEndpointsIsRefused) {
    ScopedEnv env;
    zelvo_test::TempDir dir;
    const auto tls = zelvo_test::make_tls_files(dir.path());
    TestServer plain([](const RecordedRequest&) { return zelvo_test::json_response(kJwks); });
    struct Case {
        const char* name;
        std::string jwks_uri;  // "{secure}" stands for the https key set
        std::string token_endpoint;
        const char* refused;  // the endpoint named, nothing when accepted
    };
    const Case cases[] = {
        {"both https", "{secure}", R"(,"token_endpoint":"https://127.0.0.1/token")", nullptr},
        {"token endpoint on http", "{secure}", R"(,"token_endpoint":"http://127.0.0.1/token")",
         "token_endpoint"},
        {"key set on http", plain.url("/jwks"), "", "jwks_uri"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string issuer;
        TestServer server(
            [&](const RecordedRequest& request) {
                if (request.target == "/oidc/.well-known/openid-configuration") {
                    const std::string jwks =
                        c.jwks_uri == "{secure}" ? issuer + "/jwks" : c.jwks_uri;
                    return zelvo_test::json_response(metadata_json(issuer, jwks, c.token_endpoint));
                }
                return zelvo_test::json_response(kJwks);
            },
            tls);
        issuer = server.url("/oidc");
        ASSERT_TRUE(issuer.starts_with("https://"));
        auto metadata = discover_provider_metadata(zelvo_test::parsed_url(issuer),
                                                   zelvo_test::trusting(tls.ca_cert));
        if (c.refused == nullptr) {
            EXPECT_TRUE(metadata) << metadata.error().diagnostic();
            continue;
        }
        ASSERT_FALSE(metadata);
        EXPECT_TRUE(metadata.error().display().starts_with(std::string("refused ") + c.refused))
            << metadata.error().display();
        EXPECT_EQ(server.requests().size(), 1u);
    }
    EXPECT_TRUE(plain.requests().empty());
}

// The document's and the key set's members, read without a server: which
// may be absent or null, and what a wrong one is called.
TEST(DiscoveryDecode, TheDocumentAndKeySetMembers) {
    const std::string issuer = "https://id.example/oidc";
    struct Case {
        const char* name;
        std::string body;
        std::string error;  // empty for success
    };
    std::string list_not_an_array = metadata_json(issuer, issuer + "/jwks");
    list_not_an_array.replace(list_not_an_array.find(R"(["code"])"), 8, R"("code")");
    const Case documents[] = {
        {"without a token endpoint", metadata_json(issuer, issuer + "/jwks", ""), ""},
        {"null token endpoint",
         metadata_json(issuer, issuer + "/jwks", R"(,"token_endpoint":null)"), ""},
        {"token endpoint not text",
         metadata_json(issuer, issuer + "/jwks", R"(,"token_endpoint":true)"),
         "invalid type: boolean `true`, expected a string"},
        {"token endpoint twice",
         metadata_json(issuer, issuer + "/jwks", R"(,"token_endpoint":"a","token_endpoint":"b")"),
         "duplicate field `token_endpoint`"},
        {"list not an array", list_not_an_array,
         "invalid type: string \"code\", expected a sequence"},
        {"null issuer", R"({"issuer":null})", "invalid type: null, expected a string"},
        {"not an object", "[]", "invalid type: sequence, expected struct ProviderMetadata"},
    };
    for (const Case& c : documents) {
        SCOPED_TRACE(c.name);
        auto metadata = decode_discovery_document(c.body);
        if (c.error.empty()) {
            ASSERT_TRUE(metadata) << metadata.error();
            EXPECT_EQ(metadata->issuer, issuer);
            EXPECT_EQ(metadata->token_endpoint, std::nullopt);
            continue;
        }
        ASSERT_FALSE(metadata);
        EXPECT_EQ(metadata.error(), c.error);
    }
    const Case key_sets[] = {
        {"no keys", R"({"keys":[]})", ""},
        {"keys with other members", kJwks, ""},
        {"keys not an array", R"({"keys":{"kty":"RSA"}})",
         "invalid type: map, expected a sequence"},
        {"keys null", R"({"keys":null})", "invalid type: null, expected a sequence"},
        {"a key without a type", R"({"keys":[{"kty":"RSA"},{"kid":"k2"}]})", "missing field `kty`"},
        {"a key type not text", R"({"keys":[{"kty":1}]})",
         "invalid type: integer `1`, expected a string"},
        {"a key not an object", R"({"keys":["RSA"]})",
         "invalid type: string \"RSA\", expected struct Jwk"},
        {"keys twice", R"({"keys":[],"keys":[]})", "duplicate field `keys`"},
    };
    for (const Case& c : key_sets) {
        SCOPED_TRACE(c.name);
        auto jwks = decode_jwk_set(c.body);
        if (c.error.empty()) {
            EXPECT_TRUE(jwks) << jwks.error();
            continue;
        }
        ASSERT_FALSE(jwks);
        EXPECT_EQ(jwks.error(), c.error);
    }
}

TEST(Discovery, ErrorFormsOfEveryVariant) {
    namespace http = zelvo_platform::http;
    const std::string url = "https://id.example/oidc/.well-known/openid-configuration";
    const http::Error refused = http::Error::request(url, "Connection refused");
    struct Case {
        DiscoveryError error;
        std::string display;
        std::string diagnostic;  // after "Failed to discover OIDC metadata: "
    };
    const Case cases[] = {
        {DiscoveryError::Request{refused}, refused.display(),
         "Request(" + refused.diagnostic() + ")"},
        {DiscoveryError::Status{http::Error::status_code(url, 404)},
         "HTTP status client error (404 Not Found) for url (" + url + ")",
         "Status(Error { kind: Status(404), url: \"" + url + "\" })"},
        {DiscoveryError::ContentType{url, "text/html"},
         "unexpected content type \"text/html\" for url (" + url + ")",
         "ContentType { url: \"" + url + "\", content_type: \"text/html\" }"},
        {DiscoveryError::Document{url, "missing field `jwks_uri`"},
         "invalid document from url (" + url + "): missing field `jwks_uri`",
         "Document { url: \"" + url + "\", message: \"missing field `jwks_uri`\" }"},
        {DiscoveryError::IssuerMismatch{"https://a/oidc", "https://a/oidc/"},
         "issuer mismatch: expected \"https://a/oidc\", found \"https://a/oidc/\"",
         "IssuerMismatch { expected: \"https://a/oidc\", found: \"https://a/oidc/\" }"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.display);
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.diagnostic(), "Failed to discover OIDC metadata: " + c.diagnostic);
    }
}

TEST(TokenForm, FieldsInOrderWithFormEncoding) {
    EXPECT_EQ(token_request_body(kClientId, "aaa.bbb-_.ccc"),
              std::string("grant_type=client_credentials&client_id=") + kClientId +
                  "&client_assertion_type=urn%3Aietf%3Aparams%3Aoauth%3Aclient-assertion-type%3A"
                  "jwt-bearer&client_assertion=aaa.bbb-_.ccc");

    struct Case {
        const char* value;
        const char* encoded;
    };
    const Case cases[] = {
        {"AZaz09*-._", "AZaz09*-._"}, {"a b", "a+b"},         {"~", "%7E"},  {"+&=", "%2B%26%3D"},
        {"/?#", "%2F%3F%23"},         {"\xC3\xA9", "%C3%A9"}, {"\n", "%0A"}, {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(form_urlencode({{"k", c.value}}), std::string("k=") + c.encoded) << c.value;
    }
}

TEST(TokenDecode, StrictAboutTheMembersItReads) {
    struct Case {
        const char* name;
        const char* body;
        const char* error_start;  // "" for success
    };
    const Case cases[] = {
        {"minimal", R"({"access_token":"SECRET-A","token_type":"Bearer"})", ""},
        {"all members and extras",
         R"({"access_token":"SECRET-A","token_type":"bearer","expires_in":300,)"
         R"("refresh_token":"SECRET-R","scope":"a b","id_token":"x.y.z","n":{"deep":[1]}})",
         ""},
        {"null optionals", R"({"access_token":"SECRET-A","token_type":"x","expires_in":null})", ""},
        {"token_type missing", R"({"access_token":"SECRET-A"})", "missing field `token_type`"},
        {"access_token missing", R"({"token_type":"Bearer"})", "missing field `access_token`"},
        {"expires_in as text",
         R"({"access_token":"SECRET-A","token_type":"Bearer","expires_in":"SECRET-E"})",
         "invalid type: string, expected u64"},
        {"expires_in negative", R"({"access_token":"SECRET-A","token_type":"B","expires_in":-1})",
         "invalid value: integer, expected u64"},
        {"expires_in fractional",
         R"({"access_token":"SECRET-A","token_type":"B","expires_in":1.5})",
         "invalid type: floating point, expected u64"},
        {"access_token not text", R"({"access_token":12,"token_type":"B"})",
         "invalid type: integer, expected a string"},
        {"scope not text", R"({"access_token":"SECRET-A","token_type":"B","scope":false})",
         "invalid type: boolean, expected a string"},
        {"access_token twice",
         R"({"access_token":"SECRET-A","access_token":"SECRET-B","token_type":"B"})",
         "duplicate field `access_token`"},
        {"array", R"(["SECRET-A"])", "invalid type: sequence, expected struct DeviceTokenResponse"},
        {"cut inside the token", R"({"access_token":"SECRET-A)", "EOF while parsing a value"},
        {"trailing content", R"({"access_token":"SECRET-A","token_type":"B"}SECRET-T)",
         "trailing characters"},
    };
    for (const Case& c : cases) {
        auto token = decode_token_response(c.body);
        if (std::string(c.error_start).empty()) {
            ASSERT_TRUE(token) << c.name << ": " << token.error();
            EXPECT_EQ(token->access_token, "SECRET-A") << c.name;
            continue;
        }
        ASSERT_FALSE(token) << c.name;
        EXPECT_TRUE(token.error().starts_with(c.error_start))
            << c.name << ": got \"" << token.error() << "\"";
        EXPECT_EQ(token.error().find("SECRET"), std::string::npos) << c.name;
    }
    auto full = decode_token_response(
        R"({"access_token":"A","token_type":"bearer","expires_in":300,"refresh_token":"R","scope":"a b"})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->token_type, "bearer");
    EXPECT_EQ(full->expires_in, 300u);
    EXPECT_EQ(full->refresh_token, "R");
    EXPECT_EQ(full->scope, "a b");
}

TEST(TokenRequest, PostsTheFormToTheTokenEndpoint) {
    ScopedEnv env;
    TestServer server([](const RecordedRequest&) {
        return zelvo_test::json_response(R"({"access_token":"tok","token_type":"Bearer"})");
    });
    ProviderMetadata metadata;
    metadata.issuer = "https://id.example/oidc";
    metadata.token_endpoint = server.url("/oidc/token?x=1");

    auto token = request_device_access_token(metadata, kClientId, "h.p.s", {});
    ASSERT_TRUE(token) << token.error().display();
    EXPECT_EQ(token->access_token, "tok");

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/oidc/token?x=1");
    EXPECT_EQ(seen[0].body, token_request_body(kClientId, "h.p.s"));
    EXPECT_EQ(seen[0].header("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(seen[0].header("accept"), "*/*");
    EXPECT_EQ(seen[0].header("authorization"), std::nullopt);
    EXPECT_EQ(seen[0].header("user-agent"), std::nullopt);
}

TEST(TokenRequest, FailuresBecomeDeviceErrors) {
    ScopedEnv env;
    struct Case {
        const char* name;
        CannedResponse answer;
        std::string display;  // "{url}" stands for the endpoint URL
    };
    const Case cases[] = {
        {"401 with an error object",
         zelvo_test::json_response(R"({"error":"invalid_client","error_description":"bad"})", 401),
         "Device related request error: HTTP status client error (401 Unauthorized) for url "
         "({url})"},
        {"500", CannedResponse{500, {}, "oops"},
         "Device related request error: HTTP status server error (500 Internal Server Error) for "
         "url ({url})"},
        {"200 without token_type", zelvo_test::json_response(R"({"access_token":"SECRET"})"),
         "Device related request error: error decoding response body: missing field "
         "`token_type`"},
        {"200 cut inside the token", zelvo_test::json_response(R"({"access_token":"SECRET)"),
         "Device related request error: error decoding response body: EOF while parsing a value "
         "at line 1 column 23"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server([&](const RecordedRequest&) { return c.answer; });
        ProviderMetadata metadata;
        metadata.token_endpoint = server.url("/token");
        auto token = request_device_access_token(metadata, kClientId, "h.p.s", {});
        ASSERT_FALSE(token);
        ASSERT_NE(token.error().get_if<DeviceError::TokenRequest>(), nullptr);
        std::string expected = c.display;
        if (auto at = expected.find("{url}"); at != std::string::npos) {
            expected.replace(at, 5, server.url("/token"));
        }
        EXPECT_EQ(token.error().display(), expected);
        EXPECT_EQ(token.error().diagnostic().find("SECRET"), std::string::npos);
    }
}

TEST(TokenRequest, MissingTokenEndpointSendsNothing) {
    ProviderMetadata metadata;
    metadata.issuer = "http://127.0.0.1:1/oidc";
    auto token = request_device_access_token(metadata, kClientId, "h.p.s", {});
    ASSERT_FALSE(token);
    ASSERT_NE(token.error().get_if<DeviceError::TokenRequestRequirements>(), nullptr);
    EXPECT_EQ(token.error().display(),
              "Device related oidc requirements error: Provider metadata does not contain a token "
              "endpoint");
}

TEST(TokenRequest, GivesUpAfterThreeSeconds) {
    ScopedEnv env;
    zelvo_test::SilentServer silent;
    ProviderMetadata metadata;
    metadata.token_endpoint = silent.url("/token");
    auto started = std::chrono::steady_clock::now();
    auto token = request_device_access_token(metadata, kClientId, "h.p.s", {});
    auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().display(),
              "Device related request error: error sending request for "
              "url (" +
                  silent.url("/token") + "): operation timed out");
    // The limit that fired is the whole exchange's, at its fast-link value:
    // loopback adds nothing to it.
    const auto* transport = token.error().transport_error();
    ASSERT_NE(transport, nullptr);
    ASSERT_TRUE(transport->time_limit());
    EXPECT_EQ(transport->time_limit()->limit, zelvo_platform::http::LinkLimit::Total);
    EXPECT_EQ(transport->time_limit()->value, kTokenRequestTimeout);
    // Loose bounds around the 3-second limit.
    EXPECT_GE(elapsed, std::chrono::milliseconds(2500));
    EXPECT_LT(elapsed, std::chrono::seconds(8));
}

TEST(DeviceClient, EveryTokenComesFromAFreshlySignedAssertion) {
    ScopedEnv env;
    std::mutex mutex;
    int issued = 0;
    TestServer server([&](const RecordedRequest&) {
        std::lock_guard lock(mutex);
        return zelvo_test::json_response(R"({"access_token":"tok-)" + std::to_string(++issued) +
                                         R"(","token_type":"Bearer","expires_in":3600})");
    });
    ProviderMetadata metadata;
    metadata.issuer = "https://id.example/oidc";
    metadata.token_endpoint = server.url("/token");
    const OpenIdconnectClient client{
        .client_id = kClientId, .provider_metadata = metadata, .private_key = fixture_key()};

    // Called at once from several threads, as the agent's tasks do.
    constexpr int kCalls = 4;
    std::vector<std::expected<DeviceTokenResponse, DeviceError>> results(
        kCalls, std::unexpected(DeviceError::InvalidSignatureResponse{}));
    std::vector<std::thread> threads;
    for (int i = 0; i < kCalls; ++i) {
        threads.emplace_back([&, i] { results[i] = client.device_access_token(); });
    }
    for (std::thread& t : threads)
        t.join();

    std::set<std::string> tokens;
    for (const auto& result : results) {
        ASSERT_TRUE(result) << result.error().display();
        tokens.insert(result->access_token);
    }
    EXPECT_EQ(tokens.size(), static_cast<std::size_t>(kCalls));

    std::set<std::string> assertions;
    for (const RecordedRequest& request : server.requests()) {
        EXPECT_EQ(form_field(request.body, "client_id"), kClientId);
        const std::string assertion = form_field(request.body, "client_assertion");
        assertions.insert(assertion);
        const auto last_dot = assertion.rfind('.');
        const std::string signature = zelvo_test::base64url_decode(assertion.substr(last_dot + 1));
        EXPECT_TRUE(zelvo_identity_test::verify_rs256(assertion.substr(0, last_dot), signature));
    }
    EXPECT_EQ(assertions.size(), static_cast<std::size_t>(kCalls));
}
