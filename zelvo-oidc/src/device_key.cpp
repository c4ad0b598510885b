#include "zelvo_oidc/device_key.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "platform/file.hpp"
#include "platform/unique_fd.hpp"
#include "rs256.hpp"

namespace zelvo_oidc {

namespace {

constexpr std::string_view invalid_key_format_text =
    "Invalid key format - ensure the file contains a valid RSA PEM key";

// Wipes a buffer that held key text, Base64 or DER when the holder goes, so
// the memory is given back clean. The buffer must not grow while it is
// watched: a reallocation would leave an unwiped copy behind.
class WipeOnExit {
  public:
    explicit WipeOnExit(std::string& bytes) : bytes_(bytes) {}
    ~WipeOnExit() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

  private:
    std::string& bytes_;
};

// Frees what the PEM reader allocated in OpenSSL's secure memory, wiping its
// `size` bytes first.
struct SecureClearFree {
    std::size_t size = 0;
    void operator()(void* memory) const { OPENSSL_secure_clear_free(memory, size); }
};
using SecureText = std::unique_ptr<char, SecureClearFree>;
using SecureBytes = std::unique_ptr<unsigned char, SecureClearFree>;

struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

struct DecoderDeleter {
    void operator()(OSSL_DECODER_CTX* decoder) const { OSSL_DECODER_CTX_free(decoder); }
};

// The first PEM block of a key file as OpenSSL reads it.
struct PemBlock {
    SecureText label;
    SecureText headers;
    SecureBytes der;
    std::size_t der_size = 0;
};

// The first PEM block of `text`: nothing when there is none, its END line is
// missing or names another label, or its body is empty or not Base64.
// PEM_FLAG_SECURE makes the reader keep the Base64 and the DER in memory
// that it wipes when it frees it.
std::optional<PemBlock> first_pem_block(std::string_view text) {
    std::unique_ptr<BIO, BioDeleter> bio(
        BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) {
        return std::nullopt;
    }
    char* label = nullptr;
    char* headers = nullptr;
    unsigned char* der = nullptr;
    long der_size = 0;
    const int read = PEM_read_bio_ex(bio.get(), &label, &headers, &der, &der_size,
                                     PEM_FLAG_SECURE | PEM_FLAG_EAY_COMPATIBLE);
    if (read != 1) {
        return std::nullopt;
    }
    PemBlock block;
    block.label = SecureText(label, SecureClearFree{std::strlen(label)});
    block.headers = SecureText(headers, SecureClearFree{std::strlen(headers)});
    block.der_size = static_cast<std::size_t>(der_size);
    block.der = SecureBytes(der, SecureClearFree{block.der_size});
    return block;
}

// Encrypted input is never expected here; should a decoder still ask for a
// pass phrase, it is refused instead of prompting on the terminal.
int refuse_passphrase(char*, std::size_t, std::size_t*, const OSSL_PARAM[], void*) {
    return 0;
}

// True when the key's numbers belong together (n = p * q, and e and d
// undo each other). A key whose numbers do not never makes a signature the
// provider accepts: each signature comes out different and wrong.
bool is_consistent_key_pair(EVP_PKEY* key) {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    const bool consistent = context != nullptr && EVP_PKEY_pairwise_check(context) == 1;
    EVP_PKEY_CTX_free(context);
    ERR_clear_error();
    return consistent;
}

// An RSA key pair decoded by OpenSSL from DER of the given structure
// ("type-specific" for PKCS#1, "PrivateKeyInfo" for PKCS#8). The DER must be
// exactly one element, and the key must hold its private exponent.
std::shared_ptr<EVP_PKEY> decode_rsa_private_key(const unsigned char* der, std::size_t size,
                                                 const char* structure, const char* key_type) {
    EVP_PKEY* raw = nullptr;
    std::unique_ptr<OSSL_DECODER_CTX, DecoderDeleter> decoder(OSSL_DECODER_CTX_new_for_pkey(
        &raw, "DER", structure, key_type, EVP_PKEY_KEYPAIR, nullptr, nullptr));
    if (!decoder) {
        return nullptr;
    }
    OSSL_DECODER_CTX_set_passphrase_cb(decoder.get(), refuse_passphrase, nullptr);
    std::size_t remaining = size;
    const int decoded = OSSL_DECODER_from_data(decoder.get(), &der, &remaining);
    decoder.reset();
    std::shared_ptr<EVP_PKEY> key(raw, PkeyDeleter{});
    if (decoded != 1 || !key || remaining != 0 || !EVP_PKEY_is_a(key.get(), "RSA")) {
        return nullptr;
    }
    BIGNUM* d = nullptr;
    const bool has_private = EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_D, &d) == 1;
    BN_clear_free(d);
    if (!has_private || !is_consistent_key_pair(key.get())) {
        return nullptr;
    }
    return key;
}

// The tag of the second member of the SEQUENCE that `der` opens with, when
// its first member is an INTEGER (the version): INTEGER for a PKCS#1
// RSAPrivateKey (the modulus), SEQUENCE for a PKCS#8 PrivateKeyInfo (the
// algorithm). OpenSSL's decoder takes either structure whichever one it is
// asked for, so this keeps the label and the body in step. Nothing for any
// other outline.
std::optional<int> second_member_tag(const unsigned char* der, std::size_t size) {
    const unsigned char* const end = der + size;
    const unsigned char* next = der;
    long length = 0;
    int tag = 0;
    int tag_class = 0;
    auto read_header = [&] {
        const int read = ASN1_get_object(&next, &length, &tag, &tag_class, end - next);
        return (read & 0x80) == 0 && tag_class == V_ASN1_UNIVERSAL;
    };
    if (!read_header() || tag != V_ASN1_SEQUENCE) {
        return std::nullopt;
    }
    if (!read_header() || tag != V_ASN1_INTEGER) {
        return std::nullopt;
    }
    next += length;
    if (!read_header()) {
        return std::nullopt;
    }
    return tag;
}

bool entry_can_be_inspected(const std::filesystem::path& path) {
    struct stat metadata {};
    return ::stat(path.c_str(), &metadata) == 0;
}

// "read", "write" or "read and write" for the read and write bits given.
std::string access_words(bool read, bool write) {
    if (read && write) {
        return "read and write";
    }
    return read ? "read" : "write";
}

}  // namespace

std::string KeyError::display() const {
    if (const auto* io = io_error()) {
        return io->display();
    }
    return std::string(invalid_key_format_text);
}

zelvo_platform::Record KeyError::to_record() const {
    using zelvo_platform::Record;
    if (const auto* io = io_error()) {
        return Record::tuple("Io").item(io->to_record());
    }
    return Record::atom("InvalidKeyFormat");
}

std::string SigningError::display() const {
    return "the device key cannot sign: " + reason;
}

zelvo_platform::Record SigningError::to_record() const {
    using zelvo_platform::Record;
    return Record::structure("SigningError").field("reason", Record::quoted(reason));
}

std::string openssl_reason(std::string_view fallback, ErrorEnd end) {
    const char* data = nullptr;
    int flags = 0;
    const unsigned long code = end == ErrorEnd::Last ? ERR_peek_last_error_data(&data, &flags)
                                                     : ERR_peek_error_data(&data, &flags);
    // The detail lives in the error queue: copy it before clearing the queue
    // empties it.
    const std::string detail =
        data != nullptr && (flags & ERR_TXT_STRING) != 0 ? std::string(data) : std::string();
    ERR_clear_error();
    if (code == 0) {
        return std::string(fallback);
    }
    const char* reason = ERR_reason_error_string(code);
    std::string text = reason != nullptr ? std::string(reason) : std::string(fallback);
    if (!detail.empty()) {
        text += ": " + detail;
    }
    return text;
}

std::expected<std::string, SigningError> rs256_signature(EVP_PKEY* key, OSSL_LIB_CTX* library,
                                                         const char* properties,
                                                         std::string_view data) {
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx) {
        return std::unexpected(SigningError{openssl_reason("out of memory")});
    }
    EVP_PKEY_CTX* pkey_ctx = nullptr;
    if (EVP_DigestSignInit_ex(ctx.get(), &pkey_ctx, "SHA256", library, properties, key, nullptr) !=
            1 ||
        EVP_PKEY_CTX_set_rsa_padding(pkey_ctx, RSA_PKCS1_PADDING) != 1) {
        return std::unexpected(SigningError{openssl_reason("signer set-up failed")});
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t length = 0;
    if (EVP_DigestSign(ctx.get(), nullptr, &length, bytes, data.size()) != 1) {
        return std::unexpected(SigningError{openssl_reason("signature size unknown")});
    }
    std::string signature(length, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       bytes, data.size()) != 1) {
        return std::unexpected(SigningError{openssl_reason("signing failed")});
    }
    signature.resize(length);
    return signature;
}

int SigningKey::bits() const {
    if (const auto* signer = std::get_if<std::shared_ptr<const KeySigner>>(&source_)) {
        return (*signer)->bits();
    }
    return EVP_PKEY_get_bits(std::get<std::shared_ptr<EVP_PKEY>>(source_).get());
}

std::expected<std::string, SigningError> SigningKey::sign_rs256(std::string_view data) const {
    if (const auto* signer = std::get_if<std::shared_ptr<const KeySigner>>(&source_)) {
        return (*signer)->sign_rs256(data);
    }
    return rs256_signature(std::get<std::shared_ptr<EVP_PKEY>>(source_).get(), nullptr, nullptr,
                           data);
}

std::expected<std::string, zelvo_platform::IoError> read_file(const std::filesystem::path& path) {
    if (!entry_can_be_inspected(path)) {
        return std::unexpected(
            zelvo_platform::IoError::custom(zelvo_platform::IoKind::NotFound, "File not found"));
    }
    return zelvo_platform::read_file(path, kMaxKeyFileSize);
}

std::expected<SigningKey, KeyError> key_from_text(std::string_view text) {
    if (text.size() > kMaxKeyFileSize) {
        return std::unexpected(KeyError::InvalidKeyFormat{});
    }
    const auto block = first_pem_block(text);
    std::shared_ptr<EVP_PKEY> key;
    // Headers mean an encrypted key ("Proc-Type: 4,ENCRYPTED").
    if (block && block->headers.get()[0] == '\0') {
        const std::string_view label = block->label.get();
        const auto second_tag = second_member_tag(block->der.get(), block->der_size);
        if (label == "RSA PRIVATE KEY" && second_tag == V_ASN1_INTEGER) {
            key = decode_rsa_private_key(block->der.get(), block->der_size, "type-specific", "RSA");
        } else if (label == "PRIVATE KEY" && second_tag == V_ASN1_SEQUENCE) {
            key = decode_rsa_private_key(block->der.get(), block->der_size, "PrivateKeyInfo",
                                         nullptr);
        }
    }
    // Why OpenSSL refused the text is not kept: the report is the same for
    // every cause.
    ERR_clear_error();
    if (!key) {
        return std::unexpected(KeyError::InvalidKeyFormat{});
    }
    return SigningKey(std::move(key));
}

std::expected<SigningKey, KeyError> bytes_to_encoding_key(std::string bytes) {
    const WipeOnExit wipe(bytes);
    return key_from_text(bytes);
}

std::expected<KeyFile, KeyError> read_key_file(const std::filesystem::path& path) {
    using zelvo_platform::IoError;
    if (!entry_can_be_inspected(path)) {
        return std::unexpected(IoError::custom(zelvo_platform::IoKind::NotFound, "File not found"));
    }
    const zelvo_platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        return std::unexpected(IoError::from_errno(errno));
    }
    struct stat metadata {};
    if (::fstat(file.get(), &metadata) != 0) {
        return std::unexpected(IoError::from_errno(errno));
    }
    // One byte more than allowed tells a file that is too long, without
    // reading the rest of it.
    std::string text(kMaxKeyFileSize + 1, '\0');
    const WipeOnExit wipe(text);
    const auto size = zelvo_platform::read_into(file.get(), text);
    if (!size) {
        return std::unexpected(size.error());
    }
    auto key = key_from_text(std::string_view(text).substr(0, *size));
    if (!key) {
        return std::unexpected(std::move(key.error()));
    }
    return KeyFile{std::move(*key), metadata.st_mode & 07777, metadata.st_uid};
}

std::expected<SigningKey, KeyError> read_private_key(const std::filesystem::path& path) {
    auto file = read_key_file(path);
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    return std::move(file->key);
}

std::optional<std::string> key_size_warning(int bits) {
    if (bits >= kMinRsaKeyBits) {
        return std::nullopt;
    }
    return "the device key is an RSA key of " + std::to_string(bits) + " bits, fewer than the " +
           std::to_string(kMinRsaKeyBits) + " that RS256 asks for: make a new key of " +
           std::to_string(kMinRsaKeyBits) + " bits or more and register it with the provider";
}

std::optional<std::string> key_file_access_warning(std::string_view path, mode_t permissions) {
    const bool group_read = permissions & S_IRGRP;
    const bool group_write = permissions & S_IWGRP;
    const bool others_read = permissions & S_IROTH;
    const bool others_write = permissions & S_IWOTH;
    const bool group = group_read || group_write;
    const bool others = others_read || others_write;
    if (!group && !others) {
        return std::nullopt;
    }
    std::string who;
    if (group && others && group_read == others_read && group_write == others_write) {
        who = "its group and others can " + access_words(group_read, group_write) + " it";
    } else {
        if (group) {
            who = "its group can " + access_words(group_read, group_write) + " it";
        }
        if (others) {
            who += std::string(group ? " and " : "") + "others can " +
                   access_words(others_read, others_write) + " it";
        }
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(permissions & 07777));
    return "Device key file " + std::string(path) + " is open to more than its owner: " + who +
           " (mode " + mode + ")";
}

}  // namespace zelvo_oidc
