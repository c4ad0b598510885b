#include "zelvo_oidc/device.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "support/test_support.hpp"
#include "zelvo-oidc/identity_support.hpp"

namespace {

using zelvo_oidc::DeviceError;
using zelvo_oidc::encode_device_jwt;
using zelvo_oidc::JwtPayload;
using zelvo_oidc::make_device_jwt;
using zelvo_oidc::make_device_jwt_base;
using zelvo_oidc::ProviderMetadata;
using zelvo_oidc::SigningKey;

constexpr const char* client_id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr const char* issuer = "https://id.example.org/oidc";

ProviderMetadata metadata() {
    ProviderMetadata m;
    m.issuer = issuer;
    m.token_endpoint = "https://id.example.org/oidc/token";
    return m;
}

SigningKey key(const std::string& fixture) {
    auto key = zelvo_oidc::read_private_key(zelvo_test::fixture("identity/" + fixture));
    if (!key) {
        throw std::runtime_error(fixture + ": " + key.error().diagnostic());
    }
    return *key;
}

struct Segments {
    std::string header;
    std::string claims;
    std::string signature;
    std::string signing_input;
};

// Splits a compact JWS and decodes its three parts.
Segments split(const std::string& jwt) {
    const std::size_t first = jwt.find('.');
    const std::size_t second = jwt.find('.', first + 1);
    if (first == std::string::npos || second == std::string::npos ||
        jwt.find('.', second + 1) != std::string::npos) {
        throw std::runtime_error("not three segments: " + jwt);
    }
    const auto decode = zelvo_test::base64url_decode;
    return Segments{decode(std::string_view(jwt).substr(0, first)),
                    decode(std::string_view(jwt).substr(first + 1, second - first - 1)),
                    decode(std::string_view(jwt).substr(second + 1)), jwt.substr(0, second)};
}

std::uint64_t seconds_now() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

TEST(MakeDeviceJwt, SegmentsDecodeToTheFixedHeaderTheEightClaimsAndAVerifiableSignature) {
    const std::uint64_t before = seconds_now();
    auto jwt = make_device_jwt(client_id, metadata(), key("rsa_pkcs1.pem"));
    const std::uint64_t after = seconds_now();
    ASSERT_TRUE(jwt.has_value()) << jwt.error().display();
    const Segments s = split(*jwt);

    EXPECT_EQ(s.header, R"({"typ":"JWT","alg":"RS256"})");

    const auto claims = nlohmann::ordered_json::parse(s.claims);
    std::vector<std::string> names;
    for (const auto& [name, value] : claims.items()) {
        names.push_back(name);
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"iss", "sub", "aud", "jti", "iat", "exp", "nbf", "scope"}));
    EXPECT_EQ(claims["iss"].get<std::string>(), client_id);
    EXPECT_EQ(claims["sub"].get<std::string>(), client_id);
    EXPECT_EQ(claims["aud"].get<std::string>(), issuer);
    EXPECT_TRUE(claims["scope"].is_null());
    const auto iat = claims["iat"].get<std::uint64_t>();
    EXPECT_GE(iat, before);
    EXPECT_LE(iat, after);
    EXPECT_EQ(claims["exp"].get<std::uint64_t>() - iat, 300u);
    EXPECT_EQ(claims["nbf"].get<std::uint64_t>(), iat);
    auto jti = zelvo_platform::Uuid::parse(claims["jti"].get<std::string>());
    ASSERT_TRUE(jti.has_value());
    EXPECT_EQ(jti->version(), 4);
    EXPECT_EQ(jti->to_string(), claims["jti"].get<std::string>()) << "lower-case hyphenated";

    // Compact JSON with "/" as is: exactly what the writer of the record gives.
    EXPECT_NE(s.claims.find(R"("aud":"https://id.example.org/oidc")"), std::string::npos)
        << s.claims;
    EXPECT_EQ(s.claims.find(' '), std::string::npos);

    EXPECT_EQ(s.signature.size(), 256u);
    EXPECT_TRUE(zelvo_identity_test::verify_rs256(s.signing_input, s.signature));
}

TEST(MakeDeviceJwt, IssuerAndSubjectAreTheCanonicalTextOfTheClientId) {
    // The agent hands over the canonical text of whatever form the identity
    // file used; the subject is that text read back as a UUID.
    const char* forms[] = {"67E55044-10B1-426F-9247-BB680E5FE0C8",
                           "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                           "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"};
    const SigningKey signing_key = key("rsa_pkcs8.pem");
    for (const char* form : forms) {
        SCOPED_TRACE(form);
        const std::string canonical = zelvo_platform::Uuid::parse(form)->to_string();
        auto jwt = make_device_jwt(canonical, metadata(), signing_key);
        ASSERT_TRUE(jwt.has_value());
        const auto claims = nlohmann::json::parse(split(*jwt).claims);
        EXPECT_EQ(claims["iss"].get<std::string>(), client_id);
        EXPECT_EQ(claims["sub"].get<std::string>(), client_id);
    }
    // The base reads the subject from the identifier it is given, in any form.
    const JwtPayload base =
        make_device_jwt_base("67E55044-10B1-426F-9247-BB680E5FE0C8", metadata());
    EXPECT_EQ(base.sub.to_string(), client_id);
}

TEST(MakeDeviceJwt, TimesPast2038AreWrittenInFull) {
    // A 32-bit time_t ends at 2^31 - 1 s (2038-01-19T03:14:07Z); 2^32 s is
    // in 2106. (The system clock's nanoseconds reach 2262.)
    const std::uint64_t seconds[] = {2'147'483'647, 2'147'483'648, 4'294'967'296};
    const SigningKey signing_key = key("rsa_pkcs1.pem");
    for (const std::uint64_t at : seconds) {
        SCOPED_TRACE(at);
        const auto now = std::chrono::system_clock::time_point(
            std::chrono::seconds(static_cast<std::int64_t>(at)));
        const JwtPayload payload = make_device_jwt_base(client_id, metadata(), now);
        EXPECT_EQ(payload.iat, at);
        EXPECT_EQ(payload.exp, at + 300);
        auto jwt = encode_device_jwt(payload, signing_key);
        ASSERT_TRUE(jwt.has_value());
        const auto claims = nlohmann::json::parse(split(*jwt).claims);
        EXPECT_EQ(claims["iat"].get<std::uint64_t>(), at);
        EXPECT_EQ(claims["exp"].get<std::uint64_t>(), at + 300);
        EXPECT_EQ(claims["nbf"].get<std::uint64_t>(), at);
    }
}

TEST(MakeDeviceJwt, TwoAssertionsOfTheSameSecondDifferInJtiAndSignature) {
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    const JwtPayload first = make_device_jwt_base(client_id, metadata(), now);
    const JwtPayload second = make_device_jwt_base(client_id, metadata(), now);
    EXPECT_EQ(first.iat, 1'700'000'000u);
    EXPECT_EQ(first.exp, 1'700'000'300u);
    EXPECT_EQ(first.nbf, 1'700'000'000u);
    EXPECT_EQ(first.iat, second.iat);
    EXPECT_NE(first.jti, second.jti);

    const SigningKey signing_key = key("rsa_pkcs1.pem");
    auto a = encode_device_jwt(first, signing_key);
    auto b = encode_device_jwt(second, signing_key);
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_NE(split(*a).signature, split(*b).signature);
}

TEST(EncodeDeviceJwt, Pkcs1AndPkcs8FormsOfOneKeySignIdentically) {
    const JwtPayload claims = make_device_jwt_base(client_id, metadata());
    auto from_pkcs1 = encode_device_jwt(claims, key("rsa_pkcs1.pem"));
    auto from_pkcs8 = encode_device_jwt(claims, key("rsa_pkcs8.pem"));
    ASSERT_TRUE(from_pkcs1.has_value() && from_pkcs8.has_value());
    EXPECT_EQ(*from_pkcs1, *from_pkcs8);
}

TEST(JwtPayloadJson, AbsentClaimsAreNullUpToScopeAndOmittedAfterIt) {
    JwtPayload payload;
    payload.iss = client_id;
    payload.sub = *zelvo_platform::Uuid::parse(client_id);
    payload.iat = 10;
    payload.exp = 310;
    EXPECT_EQ(zelvo_oidc::to_json(payload).value(),
              R"({"iss":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
              R"("sub":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
              R"("aud":null,"jti":null,"iat":10,"exp":310,"nbf":null,"scope":null})");

    payload.scope = "stats";
    payload.login_hint = "a/b";
    payload.qr_session_id = "q";
    payload.binding_message = "m";
    EXPECT_EQ(zelvo_oidc::to_json(payload).value(),
              R"({"iss":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
              R"("sub":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
              R"("aud":null,"jti":null,"iat":10,"exp":310,"nbf":null,"scope":"stats",)"
              R"("binding_message":"m","login_hint":"a/b","qr_session_id":"q"})");
}

TEST(MakeDeviceJwt, ClaimsThatCannotBeWrittenAreAnEncodingError) {
    ProviderMetadata bad = metadata();
    bad.issuer = "https://id.example.org/\xff";
    auto jwt = make_device_jwt(client_id, bad, key("rsa_pkcs1.pem"));
    ASSERT_FALSE(jwt.has_value());
    ASSERT_NE(jwt.error().get_if<DeviceError::EncodingError>(), nullptr);
    EXPECT_TRUE(jwt.error().display().starts_with("Device encoding error: "))
        << jwt.error().display();

    auto not_uuid = make_device_jwt("device-7", metadata(), key("rsa_pkcs1.pem"));
    ASSERT_FALSE(not_uuid.has_value());
    ASSERT_NE(not_uuid.error().get_if<DeviceError::EncodingError>(), nullptr);
}

}  // namespace
