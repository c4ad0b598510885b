// A device key held by a TPM: it signs inside the TPM and never leaves it.
//
// The key is named by a URI of OpenSSL's tpm2 provider: a persistent handle
// ("handle:0x81000101") or a key blob saved by tpm2-tools
// ("object:/var/lib/device/key.ctx"). The provider is loaded into a library
// context of this key's own, never into OpenSSL's default one, so nothing
// else of the process (TLS above all) ever goes through the TPM; and only
// when a TPM key is opened, so a device whose key is a file loads nothing of
// it. The provider finds the TPM through its own environment variable
// TPM2OPENSSL_TCTI ("device:/dev/tpmrm0", "swtpm:host=127.0.0.1,port=2321"),
// which the program sets before any key is opened (tpm_environment): the TPM
// software stack's own list of places to try ends with a simulator's port
// on loopback, which any local user may serve.
// The key is loaded through the provider's own store only, never looked up
// as a file named by the URI.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/record_text.hpp"
#include "zelvo_oidc/device_key.hpp"

namespace zelvo_oidc {

// Why a key of the TPM cannot be used. The detail is OpenSSL's (and through
// it the TPM's) reason; never key material.
class TpmKeyError : public zelvo_platform::RecordDiagnostic<TpmKeyError> {
  public:
    enum class Cause {
        EmptySetting,         // the URI is the empty text
        NotTpmUri,            // it starts with neither "handle:" nor "object:"
        ProviderUnavailable,  // the tpm2 provider did not start: not installed, or no TPM
        NoKey,                // nothing to load at that handle or in that file
        NotRsa,               // a key of another kind (elliptic curve, ...)
        CannotSign,           // the TPM refused a signature (no sign attribute, lockout, ...)
    };

    TpmKeyError(std::string uri, Cause cause, std::string detail = {})
        : uri_(std::move(uri)), cause_(cause), detail_(std::move(detail)) {}

    const std::string& uri() const { return uri_; }
    Cause cause() const { return cause_; }

    // "TPM key handle:0x81000101: no key there (cannot load key: ...)"
    std::string display() const;
    // TpmKeyError { uri: "handle:0x81000101", cause: NoKey, detail: "..." }
    zelvo_platform::Record to_record() const;

  private:
    std::string uri_;
    Cause cause_;
    std::string detail_;
};

// Opens the TPM key at `uri` and checks it: an RSA key that signs (one
// RS256 signature is made and checked against the key's public half). Its
// size is checked as a key file's is (key_size_warning). Each failure is its own cause; there is
// never a fallback to another key. Until use_tpm_through has told the provider how to reach the
// TPM, no TPM is looked for (ProviderUnavailable). Signatures of the returned key are made one at a
// time (the provider's 1.1 series must not be used from two threads at once). A signature that
// fails later fails only that signature, and the next one loads the key anew, so signing resumes
// once a TPM that went away (a TPM reset, a restarted resource manager) is back.
[[nodiscard]] std::expected<SigningKey, TpmKeyError> open_tpm_key(std::string_view uri);

// The way to the TPM when TPM2OPENSSL_TCTI is unset or empty: the kernel's
// resource manager, and nothing else.
inline constexpr std::string_view kDefaultTcti = "device:/dev/tpmrm0";

// The provider's own variable for the way to the TPM.
inline constexpr const char* kTctiVariable = "TPM2OPENSSL_TCTI";

// `tcti`, or kDefaultTcti when it is empty: never the TPM stack's own
// choice.
std::string tcti_or_default(std::string_view tcti);

// A variable the TPM provider or its software stack reads from the
// process's environment, as the program is to set it; `replace` false
// keeps a value the operator set.
struct TpmVariable {
    std::string name;
    std::string value;
    bool replace;

    friend bool operator==(const TpmVariable&, const TpmVariable&) = default;
};

// What the process's environment must hold before a TPM key is opened:
// TPM2OPENSSL_TCTI set to `tcti` (kDefaultTcti when empty); and unless
// `stack_messages`, TSS2_LOG, unless the operator set it, silencing the
// stack's own messages, which it writes to standard error past the log (a
// TpmKeyError carries their reason). The library never changes the
// environment itself: the program sets these while it has one thread.
[[nodiscard]] std::vector<TpmVariable> tpm_environment(std::string_view tcti, bool stack_messages);

// Tells the library the way to the TPM that the environment now names
// (tpm_environment's TPM2OPENSSL_TCTI): the way every TPM key is then
// reached and the one its errors name. Call it while the process has one
// thread, before a TPM key is opened.
void use_tpm_through(std::string_view tcti);

}  // namespace zelvo_oidc
