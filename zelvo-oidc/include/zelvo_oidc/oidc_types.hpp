// The claims of a client assertion and their JSON.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/uuid.hpp"

namespace zelvo_oidc {

// The claims set of a device assertion. Members are written in declaration
// order. `aud`, `jti`, `nbf` and `scope` are written as null when absent;
// the nine claims after `scope` are left out when absent. A device assertion
// sets none of those nine and no `scope`, so its JSON has exactly the eight
// members `iss`, `sub`, `aud`, `jti`, `iat`, `exp`, `nbf`, `scope`.
struct JwtPayload {
    std::string iss;
    // Written as lower-case hyphenated text.
    zelvo_platform::Uuid sub;
    std::optional<std::string> aud;
    std::optional<std::string> jti;
    // Seconds since 1970-01-01T00:00:00Z.
    std::uint64_t iat = 0;
    std::uint64_t exp = 0;
    std::optional<std::uint64_t> nbf;
    std::optional<std::string> scope;
    std::optional<std::string> binding_message;
    std::optional<std::string> login_hint;
    std::optional<std::string> login_hint_token;
    std::optional<std::string> resource;
    std::optional<std::string> client_id;
    std::optional<std::string> username;
    std::optional<std::string> user_client_id;
    std::optional<std::string> idp_role;
    std::optional<std::string> qr_session_id;

    friend bool operator==(const JwtPayload&, const JwtPayload&) = default;
};

// The JSON object as compact text, members in the order above, "/" left
// unescaped. Fails with the JSON writer's message for a claim whose text is
// not valid UTF-8.
[[nodiscard]] std::expected<std::string, std::string> to_json(const JwtPayload& payload);

}  // namespace zelvo_oidc
