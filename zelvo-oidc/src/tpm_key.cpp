#include "zelvo_oidc/tpm_key.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/store.h>
#include <openssl/ui.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/io_error.hpp"
#include "rs256.hpp"

namespace zelvo_oidc {

namespace {

// Every fetch names the provider: without it OpenSSL may hand an operation
// on the TPM's key to the default provider, which fails for want of the
// private key.
constexpr const char* tpm2_properties = "?provider=tpm2";

// The key's store is the tpm2 provider's alone, a requirement rather than a
// preference: OpenSSL tries its "file" loader with the whole URI before the
// loader of the URI's scheme, so that an entry named "handle:0x81000101" in
// the working directory (a FIFO that blocks the open for ever, a link to
// another file) would be opened in place of the TPM's key. No provider but
// the default one has a "file" loader in this library context.
constexpr const char* tpm2_store_properties = "provider=tpm2";

// The TPM stack's log setting, and the value that silences it.
constexpr const char* stack_log_variable = "TSS2_LOG";
constexpr const char* stack_silent = "all+none";

// What a probe signature is made over at start-up.
constexpr std::string_view probe_text = "zelvo-system-stats device key check";

using Cause = TpmKeyError::Cause;

std::string_view cause_text(Cause cause) {
    switch (cause) {
        case Cause::EmptySetting:
            return "the setting is empty";
        case Cause::NotTpmUri:
            return "not a TPM key: the URI starts with neither handle: nor object:";
        case Cause::ProviderUnavailable:
            return "OpenSSL's tpm2 provider did not start (is tpm2-openssl installed, and the "
                   "TPM reachable through TPM2OPENSSL_TCTI?)";
        case Cause::NoKey:
            return "no key there";
        case Cause::NotRsa:
            return "not an RSA key";
        case Cause::CannotSign:
            return "the key cannot sign";
    }
    return "";
}

std::string_view cause_name(Cause cause) {
    switch (cause) {
        case Cause::EmptySetting:
            return "EmptySetting";
        case Cause::NotTpmUri:
            return "NotTpmUri";
        case Cause::ProviderUnavailable:
            return "ProviderUnavailable";
        case Cause::NoKey:
            return "NoKey";
        case Cause::NotRsa:
            return "NotRsa";
        case Cause::CannotSign:
            return "CannotSign";
    }
    return "";
}

struct StoreDeleter {
    void operator()(OSSL_STORE_CTX* store) const { OSSL_STORE_close(store); }
};
struct StoreInfoDeleter {
    void operator()(OSSL_STORE_INFO* info) const { OSSL_STORE_INFO_free(info); }
};

// The first key of the store at `uri`, or nullptr. UI_null: a key that
// wants a password fails instead of asking on a terminal.
EVP_PKEY* load_key(OSSL_LIB_CTX* library, const std::string& uri) {
    std::unique_ptr<OSSL_STORE_CTX, StoreDeleter> store(
        OSSL_STORE_open_ex(uri.c_str(), library, tpm2_store_properties, UI_null(), nullptr, nullptr,
                           nullptr, nullptr));
    if (!store) {
        return nullptr;
    }
    while (OSSL_STORE_eof(store.get()) == 0) {
        std::unique_ptr<OSSL_STORE_INFO, StoreInfoDeleter> info(OSSL_STORE_load(store.get()));
        if (!info) {
            if (OSSL_STORE_error(store.get()) != 0) {
                return nullptr;
            }
            continue;
        }
        if (OSSL_STORE_INFO_get_type(info.get()) == OSSL_STORE_INFO_PKEY) {
            return OSSL_STORE_INFO_get1_PKEY(info.get());
        }
    }
    return nullptr;
}

// The way to the TPM use_tpm_through gave the provider; nothing
// before it ran. Written once while the process has one thread, read after.
std::optional<std::string>& settled_tcti() {
    static std::optional<std::string> tcti;
    return tcti;
}

// Why the provider did not start: the way to the TPM it was given, and the
// reason. The TPM stack's own messages are silenced (tpm_environment),
// so the reason is found here: for a device, whether it can be opened; for
// any other way, the first error the provider left in OpenSSL's queue (the
// TPM stack's response code: "tcti:IO failure"), before what OpenSSL made of
// it.
std::string provider_failure(const std::string& tcti) {
    std::string reason;
    constexpr std::string_view device_prefix = "device:";
    if (tcti.starts_with(device_prefix)) {
        const std::string device = tcti.substr(device_prefix.size());
        if (!device.empty() && ::access(device.c_str(), R_OK | W_OK) != 0) {
            reason = device + ": " + zelvo_platform::IoError::from_errno(errno).display();
        }
    }
    if (reason.empty()) {
        reason = openssl_reason("the provider did not load", ErrorEnd::First);
    } else {
        ERR_clear_error();
    }
    return "through " + tcti + ": " + reason;
}

// The public half of a TPM's key as a key of OpenSSL's default provider,
// by way of its SubjectPublicKeyInfo as the tpm2 provider encodes it.
std::unique_ptr<EVP_PKEY, PkeyDeleter> public_half(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int size = i2d_PUBKEY(key, &der);
    if (size <= 0) {
        return nullptr;
    }
    const unsigned char* next = der;
    std::unique_ptr<EVP_PKEY, PkeyDeleter> result(d2i_PUBKEY(nullptr, &next, size));
    OPENSSL_free(der);
    return result;
}

// True when `signature` is the RS256 signature of `data` by `key`.
bool verifies(EVP_PKEY* key, std::string_view data, const std::string& signature) {
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pkey_ctx = nullptr;
    const bool ok =
        ctx &&
        EVP_DigestVerifyInit_ex(ctx.get(), &pkey_ctx, "SHA256", nullptr, nullptr, key, nullptr) ==
            1 &&
        EVP_PKEY_CTX_set_rsa_padding(pkey_ctx, RSA_PKCS1_PADDING) == 1 &&
        EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                         signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                         data.size()) == 1;
    ERR_clear_error();
    return ok;
}

}  // namespace

std::string TpmKeyError::display() const {
    std::string text = "TPM key " + uri_ + ": " + std::string(cause_text(cause_));
    if (!detail_.empty()) {
        text += " (" + detail_ + ")";
    }
    return text;
}

zelvo_platform::Record TpmKeyError::to_record() const {
    using zelvo_platform::Record;
    Record record = Record::structure("TpmKeyError")
                        .field("uri", Record::quoted(uri_))
                        .field("cause", Record::atom(std::string(cause_name(cause_))));
    if (!detail_.empty()) {
        record.field("detail", Record::quoted(detail_));
    }
    return record;
}

namespace {

// The TPM key's OpenSSL side: a library context of its own with the tpm2
// provider (and the default provider, for what the TPM does not do) loaded
// into it, and the key loaded from the TPM through it.
// The library context with the providers in it and the key loaded through
// them; freed in reverse order: the key, the providers, the context.
struct TpmContext {
    TpmContext() = default;
    ~TpmContext();
    TpmContext(const TpmContext&) = delete;
    TpmContext& operator=(const TpmContext&) = delete;

    // The only place the tpm2 provider is ever loaded: into a new library
    // context, for the key at `uri`, which must be an RSA key held by the
    // TPM.
    static std::expected<std::unique_ptr<TpmContext>, TpmKeyError> load(const std::string& uri);

    OSSL_LIB_CTX* library = nullptr;
    OSSL_PROVIDER* tpm2 = nullptr;
    OSSL_PROVIDER* default_provider = nullptr;
    EVP_PKEY* key = nullptr;
};

// The TPM's key as a signer of SigningKey.
class TpmSession final : public KeySigner {
  public:
    // Loads the key (TpmContext::load) and checks that it signs.
    static std::expected<SigningKey, TpmKeyError> open(std::string_view uri);

    // One RS256 signature made in the TPM. Signatures are made one at a
    // time: the provider's 1.1 series is not safe to use from two threads.
    // After a failed signature the context is dropped and the next
    // signature loads the key anew: the provider does not recover from a
    // TPM that went away and came back (a TPM reset, a restarted resource
    // manager).
    std::expected<std::string, SigningError> sign_rs256(std::string_view data) const override;

    // The size of the key's RSA modulus in bits, as it was when opened.
    int bits() const override { return bits_; }

  private:
    explicit TpmSession(std::string uri) : uri_(std::move(uri)) {}

    std::string uri_;
    int bits_ = 0;
    mutable std::mutex signing_;
    // Null after a failed signature, until the next one loads it again.
    mutable std::unique_ptr<TpmContext> context_;
};

TpmContext::~TpmContext() {
    EVP_PKEY_free(key);
    OSSL_PROVIDER_unload(default_provider);
    OSSL_PROVIDER_unload(tpm2);
    OSSL_LIB_CTX_free(library);
}

std::expected<std::unique_ptr<TpmContext>, TpmKeyError> TpmContext::load(const std::string& uri) {
    auto fail = [&uri](Cause cause, std::string detail = {}) {
        return std::unexpected(TpmKeyError(uri, cause, std::move(detail)));
    };
    // Made before anything is loaded, so that whatever is loaded goes with
    // it on every path.
    auto context = std::make_unique<TpmContext>();
    context->library = OSSL_LIB_CTX_new();
    if (context->library == nullptr) {
        return fail(Cause::ProviderUnavailable, openssl_reason("out of memory"));
    }
    // Never the TPM stack's own list of places to try: it ends with a
    // simulator's port on loopback, which any local user may serve.
    const std::optional<std::string>& tcti = settled_tcti();
    if (!tcti) {
        return fail(Cause::ProviderUnavailable,
                    std::string(kTctiVariable) + " was never settled, and no TPM is looked for");
    }
    // The provider of the 1.1 series connects to the TPM as it starts: an
    // unreachable TPM fails here, like a missing provider.
    context->tpm2 = OSSL_PROVIDER_load(context->library, "tpm2");
    if (context->tpm2 == nullptr) {
        return fail(Cause::ProviderUnavailable, provider_failure(*tcti));
    }
    context->default_provider = OSSL_PROVIDER_load(context->library, "default");
    if (context->default_provider == nullptr) {
        return fail(Cause::ProviderUnavailable,
                    openssl_reason("the default provider did not load"));
    }

    context->key = load_key(context->library, uri);
    if (context->key == nullptr) {
        return fail(Cause::NoKey, openssl_reason(""));
    }
    // Only a key the TPM holds: an object: URI naming a PEM file must not
    // turn into a key in memory.
    const OSSL_PROVIDER* holder = EVP_PKEY_get0_provider(context->key);
    if (holder == nullptr || std::string_view(OSSL_PROVIDER_get0_name(holder)) != "tpm2") {
        return fail(Cause::NoKey, "the key there is not held by the TPM");
    }
    if (!EVP_PKEY_is_a(context->key, "RSA")) {
        return fail(Cause::NotRsa);
    }
    ERR_clear_error();
    return context;
}

std::expected<SigningKey, TpmKeyError> TpmSession::open(std::string_view uri_text) {
    const std::string uri(uri_text);
    auto fail = [&uri](Cause cause, std::string detail = {}) {
        return std::unexpected(TpmKeyError(uri, cause, std::move(detail)));
    };
    if (uri.empty()) {
        return fail(Cause::EmptySetting);
    }
    if (!uri.starts_with("handle:") && !uri.starts_with("object:")) {
        return fail(Cause::NotTpmUri);
    }
    auto context = TpmContext::load(uri);
    if (!context) {
        return std::unexpected(std::move(context.error()));
    }
    const auto public_key = public_half((*context)->key);
    std::shared_ptr<TpmSession> session(new TpmSession(uri));
    session->bits_ = EVP_PKEY_get_bits((*context)->key);
    session->context_ = std::move(*context);

    auto signature = session->sign_rs256(probe_text);
    if (!signature) {
        return fail(Cause::CannotSign, signature.error().reason);
    }
    if (!public_key || !verifies(public_key.get(), probe_text, *signature)) {
        return fail(Cause::CannotSign, "its RS256 signature does not verify with its public key");
    }
    ERR_clear_error();
    return SigningKey::signed_by(std::move(session));
}

std::expected<std::string, SigningError> TpmSession::sign_rs256(std::string_view data) const {
    const std::lock_guard lock(signing_);
    if (!context_) {
        auto reloaded = TpmContext::load(uri_);
        if (!reloaded) {
            return std::unexpected(
                SigningError{"the key could not be loaded again: " + reloaded.error().display()});
        }
        context_ = std::move(*reloaded);
    }
    auto signature = rs256_signature(context_->key, context_->library, tpm2_properties, data);
    if (!signature) {
        context_.reset();
    }
    return signature;
}

}  // namespace

std::expected<SigningKey, TpmKeyError> open_tpm_key(std::string_view uri) {
    return TpmSession::open(uri);
}

std::string tcti_or_default(std::string_view tcti) {
    return tcti.empty() ? std::string(kDefaultTcti) : std::string(tcti);
}

std::vector<TpmVariable> tpm_environment(std::string_view tcti, bool stack_messages) {
    std::vector<TpmVariable> variables{{kTctiVariable, tcti_or_default(tcti), true}};
    if (!stack_messages) {
        variables.push_back({stack_log_variable, stack_silent, false});
    }
    return variables;
}

void use_tpm_through(std::string_view tcti) {
    settled_tcti() = tcti_or_default(tcti);
}

}  // namespace zelvo_oidc
