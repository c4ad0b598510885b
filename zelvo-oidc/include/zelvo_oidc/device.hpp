// The device's client assertion: a JWT naming the device as issuer and
// subject and the provider as audience, signed with RS256 (the JWT-bearer
// client authentication of the client-credentials grant). A new one is made
// for every token request; none is stored.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "zelvo_oidc/device_key.hpp"
#include "zelvo_oidc/errors.hpp"
#include "zelvo_oidc/oidc_types.hpp"
#include "zelvo_oidc/provider_metadata.hpp"

namespace zelvo_oidc {

// How long an assertion is valid after it is made, in seconds.
inline constexpr std::uint64_t device_jwt_lifetime_seconds = 300;

// The claims of a device assertion made at `now` (whole seconds since the
// epoch; a clock before 1970 counts as 0): `iss` the client identifier as
// given, `sub` the same parsed as a UUID, `aud` the metadata's `issuer`,
// `jti` a new random v4 UUID, `iat` = `nbf` = now, `exp` = now + 300.
// The client identifier is expected to be UUID text; for any other text
// `sub` is the nil UUID (make_device_jwt refuses such an identifier). Should
// the random source fail, `jti` is absent (make_device_jwt refuses that too).
JwtPayload make_device_jwt_base(std::string_view device_client_id,
                                const ProviderMetadata& provider_metadata,
                                std::chrono::system_clock::time_point now);
// The same at the current system time.
JwtPayload make_device_jwt_base(std::string_view device_client_id,
                                const ProviderMetadata& provider_metadata);

// The signed compact serialisation header.claims.signature of `claims`: the
// header {"typ":"JWT","alg":"RS256"}, the claims as compact JSON, each
// base64url without padding, and the RS256 signature of the first two parts.
// Fails with DeviceError::EncodingError when the claims are not valid UTF-8
// or the key refuses to sign (OpenSSL's reason; never key material).
[[nodiscard]] std::expected<std::string, DeviceError> encode_device_jwt(
    const JwtPayload& claims, const SigningKey& private_key);

// A new signed device assertion: make_device_jwt_base now, then
// encode_device_jwt. Besides the failures of encode_device_jwt it fails
// with DeviceError::EncodingError for a client identifier that is not UUID
// text and when no random `jti` could be made.
[[nodiscard]] std::expected<std::string, DeviceError> make_device_jwt(
    std::string_view device_client_id, const ProviderMetadata& provider_metadata,
    const SigningKey& private_key);

}  // namespace zelvo_oidc
