#include "zelvo_oidc/token_request.hpp"

#include "json_reader.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"
#include "zelvo_oidc/provider_hints.hpp"

namespace zelvo_oidc {

namespace http = zelvo_platform::http;

namespace {

constexpr std::string_view kClientAssertionType =
    "urn:ietf:params:oauth:client-assertion-type:jwt-bearer";

// Token bodies carry credentials: their values never go into messages.
constexpr bool kShowValues = false;

constexpr std::string_view kTarget = "zelvo_oidc::token_request";

// One for the process: every token request's response tells the same story
// about the local clock.
ClockSkewWatch clock_skew_watch;

// Whether a response of `status` is the provider refusing the request with
// its reason in the body (an OAuth 2.0 error response).
bool gives_refusal_reason(int status) {
    return status == 400 || status == 401;
}

// What the operator should hear about a response beyond its status: a
// local clock that disagrees with the provider's, and the provider's reason
// for refusing the request.
void warn_about(const http::Response& response) {
    if (auto date = response.header("date")) {
        if (auto provider_time = parse_http_date(*date)) {
            const auto local_time =
                std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
            if (auto warning = clock_skew_watch.observe(*provider_time, local_time)) {
                ZELVO_LOG(Warn, kTarget, *warning);
            }
        }
    }
    if (gives_refusal_reason(response.status)) {
        if (auto warning = token_refusal_warning(response.status, response.body)) {
            ZELVO_LOG(Warn, kTarget, *warning);
        }
    }
}

}  // namespace

// Encodes names and values alike and keeps the order of the fields, repeated names included. The
// pair "a b" and "c:d" becomes a+b=c%3Ad.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    auto encode = [](std::string_view text, std::string& out) {
        // The bytes must be unsigned: with a signed char, c >> 4 would be negative for bytes from
        // 0x80 up and index outside kHex. For ':' (0x3A) the two halves are 3 and 10, giving %3A.
        for (unsigned char c : text) {
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '*' || c == '-' || c == '.' || c == '_') {
                out.push_back(static_cast<char>(c));
            } else if (c == ' ') {
                out.push_back('+');
            } else {
                out.push_back('%');
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0x0F]);
            }
        }
    };
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty())
            out.push_back('&');
        encode(name, out);
        out.push_back('=');
        encode(value, out);
    }
    return out;
}

std::string token_request_body(std::string_view device_client_id, std::string_view device_jwt) {
    return form_urlencode({
        {"grant_type", "client_credentials"},
        {"client_id", std::string(device_client_id)},
        {"client_assertion_type", std::string(kClientAssertionType)},
        {"client_assertion", std::string(device_jwt)},
    });
}

// Neither step puts a body's values into its message: parse gives positions only, and read_struct
// is told to leave them out.
std::expected<DeviceTokenResponse, std::string> decode_token_response(std::string_view body) {
    auto root = json::parse(body);
    if (!root)
        return std::unexpected(root.error());
    DeviceTokenResponse token;
    // Each Field refers to a member of `token`, so `token` must be declared first and stay in
    // place until read_struct returns.
    const json::Field fields[] = {
        json::field("access_token", token.access_token),
        json::field("token_type", token.token_type),
        json::field("expires_in", token.expires_in),
        json::field("refresh_token", token.refresh_token),
        json::field("scope", token.scope),
    };
    if (auto ok = json::read_struct(*root, "DeviceTokenResponse", fields, kShowValues); !ok) {
        return std::unexpected(ok.error());
    }
    return token;
}

std::expected<DeviceTokenResponse, DeviceError> request_device_access_token(
    const ProviderMetadata& provider_metadata, std::string_view device_client_id,
    std::string_view device_jwt, const http::NetworkSettings& network) {
    if (!provider_metadata.token_endpoint) {
        return std::unexpected(DeviceError::TokenRequestRequirements{
            OidcRequirementsError(OidcRequirementsError::Kind::MissingTokenEndpoint)});
    }
    const http::Request request{
        .method = "POST",
        .url = *provider_metadata.token_endpoint,
        .headers = {{"content-type", "application/x-www-form-urlencoded"}},
        .body = token_request_body(device_client_id, device_jwt),
        .total_timeout = kTokenRequestTimeout,
        .network = network,
    };
    auto response = http::send(request);
    if (!response)
        return std::unexpected(DeviceError::TokenRequest{std::move(response.error())});
    warn_about(*response);
    if (auto status = http::status_error(*response)) {
        std::optional<std::string> reason;
        if (gives_refusal_reason(response->status))
            reason = token_refusal_reason(response->body);
        return std::unexpected(DeviceError::TokenRequest{std::move(*status), std::move(reason)});
    }
    auto token = decode_token_response(response->body);
    if (!token)
        return std::unexpected(
            DeviceError::TokenRequest{http::Error::decode(std::move(token.error()))});
    return std::move(*token);
}

}  // namespace zelvo_oidc
