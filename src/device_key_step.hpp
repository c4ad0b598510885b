// Start-up's device key: the key held by the TPM when the configuration
// names one, otherwise the key file.
#pragma once

#include <expected>

#include "config.hpp"
#include "service.hpp"
#include "zelvo_oidc/device_key.hpp"

namespace zelvo_system_stats {

// Opens the configured key. A key file open to its group or others is
// used with a warning. Each failure is the ReadPrivateKey step's report:
// for a key file its I/O error and path, or the invalid format; for a TPM
// key the URI and the cause (no TPM, no key there, not RSA, too short,
// cannot sign). A TPM key that fails never falls back to the key file.
[[nodiscard]] std::expected<zelvo_oidc::SigningKey, StartupFailure> open_device_key(
    const ZelvoSystemStatsConfig& config);

}  // namespace zelvo_system_stats
