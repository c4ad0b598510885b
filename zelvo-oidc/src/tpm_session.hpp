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

// The library context with the providers in it and the key loaded through
// them; freed in reverse order: the key, the providers, the context.
struct TpmContext {
    TpmContext() = default;
    ~TpmContext();
    TpmContext(const TpmContext&) = delete;
    TpmContext& operator=(const TpmContext&) = delete;

    // The only place the tpm2 provider is ever loaded: into a new library
    // context, for the key at `uri`, which must be an RSA key of at least
    // 2048 bits held by the TPM.
    static std::expected<std::unique_ptr<TpmContext>, TpmKeyError> load(const std::string& uri);

    OSSL_LIB_CTX* library = nullptr;
    OSSL_PROVIDER* tpm2 = nullptr;
    OSSL_PROVIDER* default_provider = nullptr;
    EVP_PKEY* key = nullptr;
};

class TpmSession {
  public:
    // Loads the key (TpmContext::load) and checks that it signs.
    static std::expected<SigningKey, TpmKeyError> open(std::string_view uri);

    // One RS256 signature made in the TPM. Signatures are made one at a
    // time: the provider's 1.1 series is not safe to use from two threads.
    // After a failed signature the context is dropped and the next
    // signature loads the key anew: the provider does not recover from a
    // TPM that went away and came back (a TPM reset, a restarted resource
    // manager).
    std::expected<std::string, SigningError> sign_rs256(std::string_view data) const;

    // The size of the key's RSA modulus in bits, as it was when opened.
    int bits() const { return bits_; }

  private:
    explicit TpmSession(std::string uri) : uri_(std::move(uri)) {}

    std::string uri_;
    int bits_ = 0;
    mutable std::mutex signing_;
    // Null after a failed signature, until the next one loads it again.
    mutable std::unique_ptr<TpmContext> context_;
};

}  // namespace zelvo_oidc
