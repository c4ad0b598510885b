/*
 * Builds the signed JWT with which a device identifies itself to the provider. Claims are filled
 * from the client id, the provider's issuer and the clock, then serialized, base64url-encoded and
 * signed with the device's key. make_device_jwt runs the whole path and refuses what the claims
 * builder lets through; encode_device_jwt signs whatever claims it is given.
 */
#include "zelvo_oidc/device.hpp"

#include "platform/base64url.hpp"

namespace zelvo_oidc {

namespace {

// Must name the algorithm that encode_device_jwt signs with, sign_rs256.
constexpr std::string_view jwt_header = R"({"typ":"JWT","alg":"RS256"})";

// A time before 1970 gives 0, since a negative count cast to unsigned would become a huge
// timestamp.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point time) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

// Never fails: an id that is no UUID leaves a default Uuid in sub, and a failed random source
// leaves jti empty. Callers must check both.
JwtPayload make_device_jwt_base(std::string_view device_client_id,
                                const ProviderMetadata& provider_metadata,
                                std::chrono::system_clock::time_point now) {
    const std::uint64_t seconds = unix_seconds(now);
    JwtPayload payload;
    payload.iss = std::string(device_client_id);
    payload.sub = zelvo_platform::Uuid::parse(device_client_id).value_or(zelvo_platform::Uuid{});
    payload.aud = provider_metadata.issuer;
    if (const auto jti = zelvo_platform::Uuid::new_v4()) {
        payload.jti = jti->to_string();
    }
    payload.iat = seconds;
    payload.exp = seconds + device_jwt_lifetime_seconds;
    payload.nbf = seconds;
    return payload;
}

JwtPayload make_device_jwt_base(std::string_view device_client_id,
                                const ProviderMetadata& provider_metadata) {
    return make_device_jwt_base(device_client_id, provider_metadata,
                                std::chrono::system_clock::now());
}

std::expected<std::string, DeviceError> encode_device_jwt(const JwtPayload& claims,
                                                          const SigningKey& private_key) {
    const auto claims_json = to_json(claims);
    if (!claims_json) {
        return std::unexpected(DeviceError::EncodingError{claims_json.error()});
    }
    // The signature covers exactly "header.payload", so it is made before the second dot and its
    // own text are appended.
    std::string signing_input = zelvo_platform::base64url_encode(jwt_header);
    signing_input += '.';
    signing_input += zelvo_platform::base64url_encode(*claims_json);
    auto signature = private_key.sign_rs256(signing_input);
    if (!signature) {
        return std::unexpected(DeviceError::EncodingError{signature.error().display()});
    }
    signing_input += '.';
    signing_input += zelvo_platform::base64url_encode(*signature);
    return signing_input;
}

std::expected<std::string, DeviceError> make_device_jwt(std::string_view device_client_id,
                                                        const ProviderMetadata& provider_metadata,
                                                        const SigningKey& private_key) {
    // Checked first, because the claims builder would replace a malformed id with a default sub
    // without reporting it.
    if (auto parsed = zelvo_platform::Uuid::parse(device_client_id); !parsed) {
        return std::unexpected(DeviceError::EncodingError{"the device client id is not a UUID: " +
                                                          parsed.error().display()});
    }
    const JwtPayload claims = make_device_jwt_base(device_client_id, provider_metadata);
    if (!claims.jti) {
        return std::unexpected(
            DeviceError::EncodingError{"no random assertion id: the random source failed"});
    }
    return encode_device_jwt(claims, private_key);
}

}  // namespace zelvo_oidc
