#include "zelvo-oidc/src/utils.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "platform/base64url.hpp"

namespace zelvo_oidc {

namespace {

constexpr std::string_view invalid_key_format_text =
    "Invalid key format - ensure the file contains a valid RSA PEM key";

// ---------------------------------------------------------------------------
// PEM (RFC 7468)

struct PemBlock {
    std::string label;
    std::string der;
};

// The first PEM block: its label and Base64-decoded body. Nothing when there
// is no BEGIN line, its END line is missing or names another label, or the
// body is not Base64 (encryption headers such as "Proc-Type:" count as such).
std::optional<PemBlock> first_pem_block(std::string_view text) {
    constexpr std::string_view begin_marker = "-----BEGIN ";
    constexpr std::string_view dashes = "-----";
    const std::size_t begin = text.find(begin_marker);
    if (begin == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t label_start = begin + begin_marker.size();
    const std::size_t label_end = text.find(dashes, label_start);
    if (label_end == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view label = text.substr(label_start, label_end - label_start);
    if (label.find_first_of("\r\n") != std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t body_start = label_end + dashes.size();
    const std::string end_line = "-----END " + std::string(label) + "-----";
    const std::size_t end = text.find("-----END ", body_start);
    if (end == std::string_view::npos || text.substr(end, end_line.size()) != end_line) {
        return std::nullopt;
    }
    auto der = zelvo_platform::base64_decode_padded(text.substr(body_start, end - body_start));
    if (!der || der->empty()) {
        return std::nullopt;
    }
    return PemBlock{std::string(label), std::move(*der)};
}

// ---------------------------------------------------------------------------
// DER

constexpr std::uint8_t tag_bit_string = 0x03;
constexpr std::uint8_t tag_octet_string = 0x04;
constexpr std::uint8_t tag_object_identifier = 0x06;
constexpr std::uint8_t constructed_bit = 0x20;

struct Tlv {
    std::uint8_t tag = 0;
    std::string_view content;
};

// Reads one definite-length TLV from the front of `in` and advances it.
// Multi-byte tags, the indefinite length and lengths past the input are
// malformed.
bool read_tlv(std::string_view& in, Tlv& out) {
    if (in.size() < 2) {
        return false;
    }
    const auto tag = static_cast<std::uint8_t>(in[0]);
    if ((tag & 0x1F) == 0x1F) {
        return false;
    }
    std::size_t pos = 1;
    std::size_t length = static_cast<std::uint8_t>(in[pos++]);
    if (length & 0x80) {
        const std::size_t count = length & 0x7F;
        if (count == 0 || count > 4 || in.size() - pos < count) {
            return false;
        }
        length = 0;
        for (std::size_t i = 0; i < count; ++i) {
            length = (length << 8) | static_cast<std::uint8_t>(in[pos++]);
        }
    }
    if (in.size() - pos < length) {
        return false;
    }
    out.tag = tag;
    out.content = in.substr(pos, length);
    in.remove_prefix(pos + length);
    return true;
}

// Every element of a DER text in depth-first pre-order, or nothing when the
// text is not one well-formed element. Walks with its own stack, so deep
// nesting cannot exhaust the call stack.
std::optional<std::vector<Tlv>> der_elements(std::string_view der) {
    std::vector<Tlv> elements;
    std::string_view top_level = der;
    Tlv root;
    if (!read_tlv(top_level, root) || !top_level.empty()) {
        return std::nullopt;
    }
    elements.push_back(root);
    std::vector<std::string_view> pending;
    if (root.tag & constructed_bit) {
        pending.push_back(root.content);
    }
    while (!pending.empty()) {
        if (pending.back().empty()) {
            pending.pop_back();
            continue;
        }
        Tlv element;
        if (!read_tlv(pending.back(), element)) {
            return std::nullopt;
        }
        elements.push_back(element);
        if (element.tag & constructed_bit) {
            pending.push_back(element.content);
        }
    }
    return elements;
}

enum class KeyAlgorithm { Rsa, Ec, Ed25519 };

std::optional<KeyAlgorithm> known_algorithm(std::string_view oid) {
    // 1.2.840.113549.1.1.1, 1.2.840.10045.2.1, 1.3.101.112
    static constexpr std::string_view rsa_encryption = "\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01";
    static constexpr std::string_view ec_public_key = "\x2A\x86\x48\xCE\x3D\x02\x01";
    static constexpr std::string_view ed25519 = "\x2B\x65\x70";
    if (oid == rsa_encryption) {
        return KeyAlgorithm::Rsa;
    }
    if (oid == ec_public_key) {
        return KeyAlgorithm::Ec;
    }
    if (oid == ed25519) {
        return KeyAlgorithm::Ed25519;
    }
    return std::nullopt;
}

// The embedded PKCS#1 key of a PKCS#8 PrivateKeyInfo whose first known
// algorithm identifier is rsaEncryption.
std::optional<std::string_view> pkcs8_rsa_key(std::string_view der) {
    const auto elements = der_elements(der);
    if (!elements) {
        return std::nullopt;
    }
    std::optional<KeyAlgorithm> algorithm;
    for (const Tlv& element : *elements) {
        if (element.tag == tag_object_identifier) {
            algorithm = known_algorithm(element.content);
            if (algorithm) {
                break;
            }
        }
    }
    if (algorithm != KeyAlgorithm::Rsa) {
        return std::nullopt;
    }
    for (const Tlv& element : *elements) {
        if (element.tag == tag_octet_string) {
            return element.content;
        }
        if (element.tag == tag_bit_string) {
            // A BIT STRING starts with its count of unused bits.
            if (element.content.empty()) {
                return std::nullopt;
            }
            return element.content.substr(1);
        }
    }
    return std::nullopt;
}

// Whether `der` has the outline of a PKCS#1 RSAPrivateKey: one SEQUENCE
// filling the text that opens with two INTEGERs (version and modulus). The
// decoder below would take a PKCS#8 PrivateKeyInfo as well, which the
// "RSA PRIVATE KEY" label does not admit.
bool has_pkcs1_outline(std::string_view der) {
    constexpr std::uint8_t tag_integer = 0x02;
    constexpr std::uint8_t tag_sequence = 0x30;
    Tlv sequence;
    if (!read_tlv(der, sequence) || !der.empty() || sequence.tag != tag_sequence) {
        return false;
    }
    std::string_view members = sequence.content;
    Tlv version;
    Tlv modulus;
    return read_tlv(members, version) && version.tag == tag_integer && read_tlv(members, modulus) &&
           modulus.tag == tag_integer;
}

// ---------------------------------------------------------------------------
// OpenSSL

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// Encrypted input is never expected here; should a decoder still ask for a
// pass phrase, it is refused instead of prompting on the terminal.
int refuse_passphrase(char*, std::size_t, std::size_t*, const OSSL_PARAM[], void*) {
    return 0;
}

// A PKCS#1 RSAPrivateKey that fills the whole text, holding the private
// exponent.
std::shared_ptr<EVP_PKEY> decode_pkcs1_private_key(std::string_view der) {
    if (!has_pkcs1_outline(der)) {
        return nullptr;
    }
    EVP_PKEY* raw = nullptr;
    OSSL_DECODER_CTX* decoder = OSSL_DECODER_CTX_new_for_pkey(
        &raw, "DER", "type-specific", "RSA", OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr);
    if (decoder == nullptr) {
        ERR_clear_error();
        return nullptr;
    }
    OSSL_DECODER_CTX_set_passphrase_cb(decoder, refuse_passphrase, nullptr);
    const auto* data = reinterpret_cast<const unsigned char*>(der.data());
    std::size_t remaining = der.size();
    const int decoded = OSSL_DECODER_from_data(decoder, &data, &remaining);
    OSSL_DECODER_CTX_free(decoder);
    ERR_clear_error();
    std::shared_ptr<EVP_PKEY> key(raw, PkeyDeleter{});
    if (decoded != 1 || !key || remaining != 0 || !EVP_PKEY_is_a(key.get(), "RSA")) {
        return nullptr;
    }
    BIGNUM* d = nullptr;
    const bool has_private = EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_D, &d) == 1;
    BN_clear_free(d);
    ERR_clear_error();
    if (!has_private) {
        return nullptr;
    }
    return key;
}

// The reason of the most recent OpenSSL error of this thread, clearing the
// queue.
std::string openssl_reason(std::string_view fallback) {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) {
        return std::string(fallback);
    }
    const char* reason = ERR_reason_error_string(code);
    return reason != nullptr ? std::string(reason) : std::string(fallback);
}

struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

std::string KeyError::display() const {
    if (const auto* io = io_error()) {
        return io->display();
    }
    return std::string(invalid_key_format_text);
}

std::string KeyError::diagnostic() const {
    if (const auto* io = io_error()) {
        return "Io(" + io->diagnostic() + ")";
    }
    return "InvalidKeyFormat";
}

std::string SigningError::display() const {
    return "the device key cannot sign: " + reason;
}

std::string SigningError::diagnostic() const {
    return "SigningError { reason: \"" + reason + "\" }";
}

std::expected<std::string, SigningError> SigningKey::sign_rs256(std::string_view data) const {
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx) {
        return std::unexpected(SigningError{openssl_reason("out of memory")});
    }
    EVP_PKEY_CTX* pkey_ctx = nullptr;
    if (EVP_DigestSignInit(ctx.get(), &pkey_ctx, EVP_sha256(), nullptr, key_.get()) != 1 ||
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

std::expected<std::string, zelvo_platform::IoError> read_file_bytes(
    const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(zelvo_platform::IoError::from_errno(errno));
    }
    std::string content;
    std::array<char, 8192> buffer{};
    for (;;) {
        const ssize_t count = ::read(fd, buffer.data(), buffer.size());
        if (count == 0) {
            break;
        }
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int code = errno;
            ::close(fd);
            return std::unexpected(zelvo_platform::IoError::from_errno(code));
        }
        content.append(buffer.data(), static_cast<std::size_t>(count));
    }
    ::close(fd);
    return content;
}

std::expected<std::string, zelvo_platform::IoError> read_file(const std::filesystem::path& path) {
    struct stat metadata {};
    if (::stat(path.c_str(), &metadata) != 0) {
        return std::unexpected(zelvo_platform::IoError::custom("NotFound", "File not found"));
    }
    return read_file_bytes(path);
}

std::expected<SigningKey, KeyError> bytes_to_encoding_key(std::string bytes) {
    const auto block = first_pem_block(bytes);
    if (!block) {
        return std::unexpected(KeyError::InvalidKeyFormat{});
    }
    std::shared_ptr<EVP_PKEY> key;
    if (block->label == "RSA PRIVATE KEY") {
        key = decode_pkcs1_private_key(block->der);
    } else if (block->label == "PRIVATE KEY") {
        if (const auto pkcs1 = pkcs8_rsa_key(block->der)) {
            key = decode_pkcs1_private_key(*pkcs1);
        }
    }
    if (!key) {
        return std::unexpected(KeyError::InvalidKeyFormat{});
    }
    return SigningKey(std::move(key));
}

std::expected<SigningKey, KeyError> read_private_key(const std::filesystem::path& path) {
    auto bytes = read_file(path);
    if (!bytes) {
        return std::unexpected(std::move(bytes.error()));
    }
    return bytes_to_encoding_key(std::move(*bytes));
}

}  // namespace zelvo_oidc
