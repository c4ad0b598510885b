/*
 * Writes a JWT payload as JSON text with its members in a fixed order. Optional claims follow two
 * rules: some appear as null when unset, the others are left out.
 */
#include "zelvo_oidc/oidc_types.hpp"

#include <nlohmann/json.hpp>

namespace zelvo_oidc {

namespace {

// Keeps the member in the output: an unset `aud` is written as "aud":null.
template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
    if (value) {
        return *value;
    }
    return nullptr;
}

// An unset value adds no member at all, while a set but empty string is still written.
void put_if_present(nlohmann::ordered_json& json, const char* name,
                    const std::optional<std::string>& value) {
    if (value) {
        json[name] = *value;
    }
}

}  // namespace

std::expected<std::string, std::string> to_json(const JwtPayload& payload) {
    // ordered_json keeps the members in the order they are added.
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["iss"] = payload.iss;
    json["sub"] = payload.sub.to_string();
    json["aud"] = or_null(payload.aud);
    json["jti"] = or_null(payload.jti);
    json["iat"] = payload.iat;
    json["exp"] = payload.exp;
    json["nbf"] = or_null(payload.nbf);
    json["scope"] = or_null(payload.scope);
    put_if_present(json, "binding_message", payload.binding_message);
    put_if_present(json, "login_hint", payload.login_hint);
    put_if_present(json, "login_hint_token", payload.login_hint_token);
    put_if_present(json, "resource", payload.resource);
    put_if_present(json, "client_id", payload.client_id);
    put_if_present(json, "username", payload.username);
    put_if_present(json, "user_client_id", payload.user_client_id);
    put_if_present(json, "idp_role", payload.idp_role);
    put_if_present(json, "qr_session_id", payload.qr_session_id);
    // dump() throws when a string is not valid UTF-8; the exception becomes the error result here
    // instead of passing to the caller.
    try {
        return json.dump();
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(e.what());
    }
}

}  // namespace zelvo_oidc
