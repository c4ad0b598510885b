// Reading the device key: the key file, its first PEM block, and the signing
// key made from it.
//
// The key is an RSA private key, either PKCS#1 ("RSA PRIVATE KEY") or PKCS#8
// with rsaEncryption ("PRIVATE KEY"). Everything else is refused as an
// invalid key format, also public keys and certificates: they could never
// sign an assertion, so a device configured with one is stopped at start-up
// instead of failing every token request later. Encrypted keys are refused
// too, without ever asking for a pass phrase.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <openssl/types.h>

#include "platform/io_error.hpp"

namespace zelvo_oidc {

// Why the device key could not be read.
class KeyError {
  public:
    // The content is not a usable RSA PEM key. Which rule it broke is
    // deliberately not kept: the report stays the same for every cause.
    struct InvalidKeyFormat {};
    using Variant = std::variant<zelvo_platform::IoError, InvalidKeyFormat>;

    template <typename V>
    KeyError(V value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose

    const Variant& value() const { return value_; }
    // The I/O error, or nullptr for invalid content.
    const zelvo_platform::IoError* io_error() const {
        return std::get_if<zelvo_platform::IoError>(&value_);
    }
    bool is_invalid_key_format() const { return std::holds_alternative<InvalidKeyFormat>(value_); }

    // The I/O error's display text, or
    // "Invalid key format - ensure the file contains a valid RSA PEM key".
    std::string display() const;
    // "Io(<I/O error diagnostic>)" or "InvalidKeyFormat".
    std::string diagnostic() const;

  private:
    Variant value_;
};

// A signing failure: OpenSSL's reason, never key material.
struct SigningError {
    std::string reason;

    // "the device key cannot sign: <reason>"
    std::string display() const;
    // SigningError { reason: "<reason>" }
    std::string diagnostic() const;
};

// The device's RSA private key, ready for RS256. A cheap-to-copy, read-only
// handle: copies share one key, which may sign from several threads at
// once. It is never printed and nothing gives out the key material.
class SigningKey {
  public:
    // RSASSA-PKCS1-v1_5 with SHA-256 (RS256) over `data`: the raw signature
    // bytes (as long as the modulus).
    [[nodiscard]] std::expected<std::string, SigningError> sign_rs256(std::string_view data) const;

  private:
    explicit SigningKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
    friend std::expected<SigningKey, KeyError> bytes_to_encoding_key(std::string bytes);

    std::shared_ptr<EVP_PKEY> key_;
};

// Opens and reads the whole file. Every failure is the operating system's
// error (a missing file: "No such file or directory (os error 2)").
[[nodiscard]] std::expected<std::string, zelvo_platform::IoError> read_file_bytes(
    const std::filesystem::path& path);

// The whole content of the file at `path`. A path whose entry cannot be
// inspected (missing, or its metadata unreadable) gives the custom error of
// kind NotFound with the text "File not found"; open and read failures give
// the operating system's error.
[[nodiscard]] std::expected<std::string, zelvo_platform::IoError> read_file(
    const std::filesystem::path& path);

// The signing key from the content of a key file. Only the first PEM block
// counts (text before it and anything after its END line are ignored); its
// label decides:
//   "RSA PRIVATE KEY"  the body is a PKCS#1 RSAPrivateKey;
//   "PRIVATE KEY"      the body is a PKCS#8 PrivateKeyInfo whose first known
//                      algorithm identifier (depth-first) is rsaEncryption;
//                      the first OCTET STRING is the PKCS#1 key.
// Any other label (public keys, certificates, encrypted or EC keys), no PEM
// block, malformed Base64 or DER, or a PKCS#8 key for EC or Ed25519 gives
// InvalidKeyFormat.
[[nodiscard]] std::expected<SigningKey, KeyError> bytes_to_encoding_key(std::string bytes);

// `read_file` on `path`, its error passed on unchanged, then
// `bytes_to_encoding_key` on the content.
[[nodiscard]] std::expected<SigningKey, KeyError> read_private_key(
    const std::filesystem::path& path);

}  // namespace zelvo_oidc
