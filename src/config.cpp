#include "config.hpp"

#include "zelvo_oidc/device_config.hpp"

namespace zelvo_system_stats {

std::expected<ZelvoSystemStatsConfig, zelvo_oidc::DeviceError> load_agent_config(
    ConfigPaths paths) {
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

std::string key_conflict_report() {
    std::string report(kKeyConflict);
    report[0] = 'B';
    return report + ": the device has one key; " + std::string(kKeyConflictAdvice);
}

}  // namespace zelvo_system_stats
