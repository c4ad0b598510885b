// Reading the device key: the key file, its first PEM block, and the signing
// key made from it.
//
// The key is an RSA private key, either PKCS#1 ("RSA PRIVATE KEY") or PKCS#8
// with rsaEncryption ("PRIVATE KEY"). Everything else is refused as an
// invalid key format, also public keys and certificates: they could never
// sign an assertion, so a device configured with one is stopped at start-up
// instead of failing every token request later. Encrypted keys are refused
// too, without ever asking for a pass phrase.
//
// OpenSSL reads the PEM block and decodes the key. Every buffer of ours that
// held key text, Base64 or DER is wiped before its memory is given back.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <openssl/types.h>

#include "platform/io_error.hpp"
#include "platform/record_text.hpp"
#include "platform/variant_error.hpp"

namespace zelvo_oidc {

// The cases of KeyError: the I/O error of reading the file, or content
// that is not a usable RSA PEM key. Which rule the content broke is
// deliberately not kept: the report stays the same for every cause.
struct KeyErrorCases {
    struct InvalidKeyFormat {};
    using Variant = std::variant<zelvo_platform::IoError, InvalidKeyFormat>;
};

// Why the device key could not be read.
class KeyError : public zelvo_platform::VariantError<KeyError, KeyErrorCases> {
  public:
    using VariantError::VariantError;

    // The I/O error, or nullptr for invalid content.
    const zelvo_platform::IoError* io_error() const { return get_if<zelvo_platform::IoError>(); }
    bool is_invalid_key_format() const { return get_if<InvalidKeyFormat>() != nullptr; }

    // The I/O error's display text, or
    // "Invalid key format - ensure the file contains a valid RSA PEM key".
    std::string display() const;
    // Io(<I/O error record>) or InvalidKeyFormat.
    zelvo_platform::Record to_record() const;
};

// A signing failure: OpenSSL's reason, never key material.
struct SigningError : zelvo_platform::RecordDiagnostic<SigningError> {
    explicit SigningError(std::string reason) : reason(std::move(reason)) {}

    std::string reason;

    // "the device key cannot sign: <reason>"
    std::string display() const;
    // SigningError { reason: "<reason>" }
    zelvo_platform::Record to_record() const;
};

// What signs for a key that is not held in this process's memory: the
// TPM's key (tpm_key.hpp) signs in the TPM.
class KeySigner {
  public:
    virtual ~KeySigner() = default;
    // As SigningKey::sign_rs256.
    [[nodiscard]] virtual std::expected<std::string, SigningError> sign_rs256(
        std::string_view data) const = 0;
    // As SigningKey::bits.
    [[nodiscard]] virtual int bits() const = 0;
};

// The device's RSA private key, ready for RS256: either a key read from its
// PEM file and held in memory, or a key held by the TPM (tpm_key.hpp), which
// signs through a library context of its own. Whoever signs does not know
// which. A cheap-to-copy, read-only handle: copies share one key, which may
// be used from several threads at once. It is never printed and nothing
// gives out the key material.
class SigningKey {
  public:
    // RSASSA-PKCS1-v1_5 with SHA-256 (RS256) over `data`: the raw signature
    // bytes (as long as the modulus).
    [[nodiscard]] std::expected<std::string, SigningError> sign_rs256(std::string_view data) const;
    // The size of the RSA modulus in bits.
    [[nodiscard]] int bits() const;

    // The key that `signer` signs for; copies share the signer.
    [[nodiscard]] static SigningKey signed_by(std::shared_ptr<const KeySigner> signer) {
        return SigningKey(std::move(signer));
    }

  private:
    explicit SigningKey(std::shared_ptr<EVP_PKEY> key) : source_(std::move(key)) {}
    explicit SigningKey(std::shared_ptr<const KeySigner> signer) : source_(std::move(signer)) {}
    friend std::expected<SigningKey, KeyError> key_from_text(std::string_view text);

    std::variant<std::shared_ptr<EVP_PKEY>, std::shared_ptr<const KeySigner>> source_;
};

// The most a key file may hold; a longer content is an invalid key format.
inline constexpr std::size_t kMaxKeyFileSize = 64 * 1024;

// The whole content of the key file at `path`, at most kMaxKeyFileSize
// bytes. A path whose entry cannot be inspected (missing, or its metadata
// unreadable) gives the custom error of kind NotFound with the text "File
// not found"; open and read failures give the operating system's error, and
// a longer file the error of kind FileTooLarge.
[[nodiscard]] std::expected<std::string, zelvo_platform::IoError> read_file(
    const std::filesystem::path& path);

// The signing key from the content of a key file, which is wiped afterwards.
// Only the first PEM block counts (text before it and anything after its END
// line are ignored); it must carry no headers, and its label decides:
//   "RSA PRIVATE KEY"  the body is a PKCS#1 RSAPrivateKey;
//   "PRIVATE KEY"      the body is a PKCS#8 PrivateKeyInfo for RSA.
// The body must be exactly one DER element holding the private key. Any
// other label (public keys, certificates, encrypted or EC keys), no PEM
// block, malformed Base64 or DER, a PKCS#8 key for another algorithm, or a
// content longer than kMaxKeyFileSize gives InvalidKeyFormat.
[[nodiscard]] std::expected<SigningKey, KeyError> bytes_to_encoding_key(std::string bytes);

// The signing key from a key file's text; the caller keeps and wipes the text.
[[nodiscard]] std::expected<SigningKey, KeyError> key_from_text(std::string_view text);

// A key read from its file, with the file's permission bits as they were
// when it was read (taken from the open descriptor).
struct KeyFile {
    SigningKey key;
    mode_t permissions = 0;
    uid_t owner = 0;
};

// Reads at most kMaxKeyFileSize bytes of the file at `path` (more is an
// invalid key format) and makes the signing key of them. A path whose entry
// cannot be inspected is the I/O error "File not found", as for `read_file`;
// open and read failures are the operating system's error.
[[nodiscard]] std::expected<KeyFile, KeyError> read_key_file(const std::filesystem::path& path);

// `read_key_file` without the permission bits.
[[nodiscard]] std::expected<SigningKey, KeyError> read_private_key(
    const std::filesystem::path& path);

// The smallest RSA key RS256 is meant for, in bits, for a key file and a
// TPM key alike.
inline constexpr int kMinRsaKeyBits = 2048;

// The warning for a device key of fewer than kMinRsaKeyBits bits: "the
// device key is an RSA key of 1024 bits, fewer than the 2048 that RS256
// asks for: make a new key of 2048 bits or more and register it with the
// provider". Nothing for a key of that size or more. Such a key is used
// all the same: whether it is acceptable is the provider's to say.
[[nodiscard]] std::optional<std::string> key_size_warning(int bits);

// The warning for a key file that its group or others may read or write:
// "Device key file <path> is open to more than its owner: its group and
// others can read it (mode 0644)". Nothing when only its owner has access.
[[nodiscard]] std::optional<std::string> key_file_access_warning(std::string_view path,
                                                                 mode_t permissions);

}  // namespace zelvo_oidc
