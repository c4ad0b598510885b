#include "config.hpp"

#include <cstdlib>

#include "platform/text.hpp"
#include "zelvo_oidc/device_config.hpp"

namespace zelvo_system_stats {

std::optional<std::string> process_env(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || !zelvo_platform::is_valid_utf8(value)) {
        return std::nullopt;
    }
    return std::string(value);
}

ConfigPaths config_paths(const EnvLookup& env) {
    return ConfigPaths{
        .device_config_path =
            env("DEVICE_CONFIG_PATH").value_or(std::string(default_device_config_path)),
        .private_key_path = env("PRIVATE_KEY_PATH").value_or(std::string(default_private_key_path)),
    };
}

std::expected<ZelvoSystemStatsConfig, zelvo_oidc::DeviceError> get_config(const EnvLookup& env) {
    ConfigPaths paths = config_paths(env);
    // The key file is not looked at here; it is read after provider discovery.
    auto device = zelvo_oidc::load_device_config(paths.device_config_path);
    if (!device) {
        return std::unexpected(std::move(device.error()));
    }
    return ZelvoSystemStatsConfig{
        .client_id = device->client_id,
        .issuer_url = device->get_issuer_url(),
        .private_key_path = std::move(paths.private_key_path),
    };
}

}  // namespace zelvo_system_stats
