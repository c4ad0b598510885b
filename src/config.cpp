#include "config.hpp"

#include "zelvo_oidc/device_config.hpp"

namespace zelvo_system_stats {

ConfigPaths config_paths(const zelvo_platform::Environment& env) {
    return ConfigPaths{
        .device_config_path =
            env.text("DEVICE_CONFIG_PATH").value_or(std::string(default_device_config_path)),
        .private_key_path =
            env.text("PRIVATE_KEY_PATH").value_or(std::string(default_private_key_path)),
        .private_key_uri = env.text("PRIVATE_KEY_URI"),
    };
}

std::expected<ZelvoSystemStatsConfig, zelvo_oidc::DeviceError> get_config(
    const zelvo_platform::Environment& env) {
    return get_config(config_paths(env));
}

std::expected<ZelvoSystemStatsConfig, zelvo_oidc::DeviceError> get_config(ConfigPaths paths) {
    // The key file is not looked at here; it is read after provider discovery.
    auto device = zelvo_oidc::load_device_config(paths.device_config_path);
    if (!device) {
        return std::unexpected(std::move(device.error()));
    }
    return ZelvoSystemStatsConfig{
        .client_id = device->client_id,
        .issuer_url = device->get_issuer_url(),
        .private_key_path = std::move(paths.private_key_path),
        .private_key_uri = std::move(paths.private_key_uri),
    };
}

std::optional<std::string> key_settings_conflict(const zelvo_platform::Environment& env) {
    // Set means present in the environment, even empty or not UTF-8: the
    // operator wrote it.
    if (!env.get("PRIVATE_KEY_PATH") || !env.get("PRIVATE_KEY_URI")) {
        return std::nullopt;
    }
    return "Both PRIVATE_KEY_PATH and PRIVATE_KEY_URI are set: the device has one key; "
           "unset PRIVATE_KEY_PATH to use the key in the TPM, or PRIVATE_KEY_URI to use the "
           "key file";
}

}  // namespace zelvo_system_stats
