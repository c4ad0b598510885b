#include "device_key_step.hpp"

#include "platform/log.hpp"
#include "zelvo_oidc/tpm_key.hpp"

namespace zelvo_system_stats {

std::expected<zelvo_oidc::SigningKey, StartupFailure> open_device_key(
    const ZelvoSystemStatsConfig& config) {
    auto failed = [](std::string report) {
        return std::unexpected(StartupFailure{StartupStep::ReadPrivateKey, std::move(report)});
    };
    if (config.private_key_uri) {
        auto key = zelvo_oidc::open_tpm_key(*config.private_key_uri);
        if (!key) {
            return failed("Failed to open the device key in the TPM: " + key.error().display() +
                          " (PRIVATE_KEY_URI)");
        }
        ZELVO_LOG(Debug, kLogTarget,
                  "The device key is held by the TPM: " + *config.private_key_uri);
        return std::move(*key);
    }
    auto file = zelvo_oidc::read_key_file(config.private_key_path);
    if (!file) {
        if (file.error().is_invalid_key_format()) {
            return failed("Invalid key format - ensure the file contains a valid RSA PEM key");
        }
        return failed(file.error().diagnostic() + " (private key file: " + config.private_key_path +
                      ")");
    }
    if (auto warning =
            zelvo_oidc::key_file_access_warning(config.private_key_path, file->permissions)) {
        ZELVO_LOG(Warn, kLogTarget, *warning);
    }
    return std::move(file->key);
}

}  // namespace zelvo_system_stats
