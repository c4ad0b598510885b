#include "zelvo_oidc/oidc.hpp"

#include "zelvo_oidc/device.hpp"

namespace zelvo_oidc {

std::expected<DeviceTokenResponse, DeviceError> OpenIdconnectClient::device_access_token() const {
    auto assertion = make_device_jwt(client_id, provider_metadata, private_key);
    if (!assertion)
        return std::unexpected(assertion.error());
    return request_device_access_token(provider_metadata, client_id, *assertion, network);
}

}  // namespace zelvo_oidc
