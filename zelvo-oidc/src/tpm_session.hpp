// The TPM key's OpenSSL side: a library context of its own with the tpm2
// provider (and the default provider, for what the TPM does not do) loaded
// into it, and the key loaded from the TPM through it.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "zelvo_oidc/device_key.hpp"
#include "zelvo_oidc/tpm_key.hpp"

namespace zelvo_oidc {

class TpmSession {
  public:
    // The only place the tpm2 provider is ever loaded: into a new library
    // context, for the key at `uri`, with the checks of open_tpm_key.
    static std::expected<SigningKey, TpmKeyError> open(std::string_view uri);

    ~TpmSession();
    TpmSession(const TpmSession&) = delete;
    TpmSession& operator=(const TpmSession&) = delete;

    // One RS256 signature made in the TPM. Signatures are made one at a
    // time: the provider's 1.1 series is not safe to use from two threads.
    std::expected<std::string, SigningError> sign_rs256(std::string_view data) const;

  private:
    TpmSession() = default;

    // Owned; freed in reverse order: the key, the providers, the context.
    OSSL_LIB_CTX* library_ = nullptr;
    OSSL_PROVIDER* tpm2_ = nullptr;
    OSSL_PROVIDER* default_ = nullptr;
    EVP_PKEY* key_ = nullptr;
    mutable std::mutex signing_;
};

}  // namespace zelvo_oidc
