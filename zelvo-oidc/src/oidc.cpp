/*
 * Joins the client's stored metadata, id, key and network settings to the free functions that
 * build a device assertion and trade it for a token.
 */
#include "zelvo_oidc/oidc.hpp"

#include "zelvo_oidc/device.hpp"

namespace zelvo_oidc {

std::expected<DeviceTokenResponse, DeviceError> OpenIdconnectClient::device_access_token() const {
    return request_device_access_token();
}

std::expected<DeviceTokenResponse, DeviceError> OpenIdconnectClient::request_device_access_token()
    const {
    // Without an assertion no request is sent.
    auto assertion = device_jwt();
    if (!assertion)
        return std::unexpected(assertion.error());
    // The qualified name reaches the free function; unqualified lookup would stop at this member.
    return zelvo_oidc::request_device_access_token(provider_metadata, client_id, *assertion,
                                                   network);
}

std::expected<std::string, DeviceError> OpenIdconnectClient::device_jwt() const {
    return make_device_jwt(client_id, provider_metadata, private_key);
}

}  // namespace zelvo_oidc
