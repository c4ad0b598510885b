// RS256 signing with an OpenSSL key, shared by the key in memory and the key
// held by the TPM.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "zelvo_oidc/device_key.hpp"

namespace zelvo_oidc {

// Owners of OpenSSL's objects, for std::unique_ptr and std::shared_ptr.
struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// RSASSA-PKCS1-v1_5 with SHA-256 of `data` by `key`, the algorithms fetched
// from `library` with `properties` (both null: OpenSSL's defaults). The
// signature is as long as EVP_DigestSign says it wrote, not as the key's
// nominal size.
[[nodiscard]] std::expected<std::string, SigningError> rs256_signature(EVP_PKEY* key,
                                                                       OSSL_LIB_CTX* library,
                                                                       const char* properties,
                                                                       std::string_view data);

// Which error of the thread's queue a reason is taken from: the most recent
// (what OpenSSL made of a failure), or the earliest (what its source said
// first, such as the TPM stack's response code).
enum class ErrorEnd { Last, First };

// The reason of one OpenSSL error of this thread, with the detail its
// source attached (the TPM's own text for the tpm2 provider), clearing the
// queue; `fallback` when the queue is empty.
std::string openssl_reason(std::string_view fallback, ErrorEnd end = ErrorEnd::Last);

}  // namespace zelvo_oidc
