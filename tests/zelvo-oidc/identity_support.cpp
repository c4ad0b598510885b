#include "zelvo-oidc/identity_support.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cctype>
#include <memory>
#include <stdexcept>

#include "support/test_support.hpp"

namespace zelvo_identity_test {

std::string key_fixture(const std::string& name) {
    return zelvo_test::read_file(zelvo_test::fixture("identity/" + name));
}

std::string fixture_der(const std::string& name) {
    const std::string text = key_fixture(name);
    const std::size_t body = text.find('\n') + 1;
    const std::size_t end = text.find("-----END");
    std::string base64 = text.substr(body, end - body);
    std::string der(base64.size(), '\0');
    EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
    EVP_DecodeInit(ctx);
    int length = 0;
    int tail = 0;
    EVP_DecodeUpdate(ctx, reinterpret_cast<unsigned char*>(der.data()), &length,
                     reinterpret_cast<const unsigned char*>(base64.data()),
                     static_cast<int>(base64.size()));
    EVP_DecodeFinal(ctx, reinterpret_cast<unsigned char*>(der.data()) + length, &tail);
    EVP_ENCODE_CTX_free(ctx);
    der.resize(static_cast<std::size_t>(length + tail));
    return der;
}

std::string pem(const std::string& label, std::string_view der) {
    std::string base64(4 * ((der.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()),
                                       reinterpret_cast<const unsigned char*>(der.data()),
                                       static_cast<int>(der.size()));
    base64.resize(static_cast<std::size_t>(length));
    std::string text = "-----BEGIN " + label + "-----\n";
    for (std::size_t i = 0; i < base64.size(); i += 64) {
        text += base64.substr(i, 64) + "\n";
    }
    return text + "-----END " + label + "-----\n";
}

bool verify_rs256(std::string_view data, std::string_view signature,
                  const std::string& public_key_fixture) {
    const std::string text = key_fixture(public_key_fixture);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    if (!key) {
        throw std::runtime_error("cannot read " + public_key_fixture);
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
        throw std::runtime_error("verifier set-up failed");
    }
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                            data.size()) == 1;
}

}  // namespace zelvo_identity_test
