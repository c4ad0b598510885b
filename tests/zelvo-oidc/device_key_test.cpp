#include "zelvo_oidc/device_key.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "support/test_support.hpp"
#include "zelvo-oidc/identity_support.hpp"

namespace {

using zelvo_identity_test::fixture_der;
using zelvo_identity_test::key_fixture;
using zelvo_identity_test::pem;
using zelvo_oidc::bytes_to_encoding_key;
using zelvo_oidc::key_file_access_warning;
using zelvo_oidc::kMaxKeyFileSize;
using zelvo_oidc::read_file;
using zelvo_oidc::read_key_file;
using zelvo_oidc::read_private_key;

constexpr const char* invalid_key_text =
    "Invalid key format - ensure the file contains a valid RSA PEM key";

TEST(ReadFile, ReturnsTheWholeContentAsBytes) {
    zelvo_test::TempDir dir;
    const std::string content("\x00\xff line\r\n", 9);
    auto bytes = read_file(dir.write("key.pem", content));
    ASSERT_TRUE(bytes.has_value()) << bytes.error().diagnostic();
    EXPECT_EQ(*bytes, content);
}

TEST(ReadFile, AnEntryThatCannotBeInspectedIsFileNotFound) {
    zelvo_test::TempDir dir;
    std::filesystem::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
    for (const auto& path : {dir.path() / "absent.pem", dir.path() / "dangling",
                             dir.path() / "absent" / "key.pem", std::filesystem::path()}) {
        SCOPED_TRACE(path);
        auto bytes = read_file(path);
        ASSERT_FALSE(bytes.has_value());
        EXPECT_EQ(bytes.error().code(), 0);
        EXPECT_EQ(bytes.error().display(), "File not found");
        EXPECT_EQ(bytes.error().diagnostic(),
                  "Custom { kind: NotFound, error: \"File not found\" }");
    }
}

TEST(ReadFile, AnEntryThatExistsButCannotBeReadIsTheSystemsError) {
    zelvo_test::TempDir dir;
    auto bytes = read_file(dir.path());
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error().code(), EISDIR);
    EXPECT_EQ(bytes.error().display(), "Is a directory (os error 21)");
}

TEST(ReadFile, AFileLongerThanAKeyFileMayBeIsTooLarge) {
    zelvo_test::TempDir dir;
    EXPECT_TRUE(read_file(dir.write("key.pem", std::string(kMaxKeyFileSize, 'k'))).has_value());
    const auto path = dir.write("key.pem", std::string(kMaxKeyFileSize + 1, 'k'));
    auto bytes = read_file(path);
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error().display(), path.string() + " holds more than 65536 bytes");
}

struct KeyCase {
    const char* name;
    std::string content;
};

TEST(BytesToEncodingKey, AcceptsRsaPrivateKeysThatSign) {
    const std::string pkcs1 = key_fixture("rsa_pkcs1.pem");
    std::string pkcs8_crlf;
    for (const char c : key_fixture("rsa_pkcs8.pem")) {
        pkcs8_crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    const KeyCase cases[] = {
        {"PKCS#1", pkcs1},
        {"PKCS#8 rsaEncryption", key_fixture("rsa_pkcs8.pem")},
        {"text before the block and another block after it",
         "Key of build-host-07\n" + pkcs1 + key_fixture("rsa_cert.pem")},
        {"CRLF line ends", pkcs8_crlf},
        {"body without line breaks", pem("RSA PRIVATE KEY", fixture_der("rsa_pkcs1.pem"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto key = bytes_to_encoding_key(c.content);
        ASSERT_TRUE(key.has_value()) << key.error().diagnostic();
        auto signature = key->sign_rs256("header.claims");
        ASSERT_TRUE(signature.has_value()) << signature.error().display();
        EXPECT_EQ(signature->size(), 256u);
        EXPECT_TRUE(zelvo_identity_test::verify_rs256("header.claims", *signature));
    }
}

TEST(BytesToEncodingKey, RejectsEverythingElseAsInvalidKeyFormat) {
    const std::string pkcs1_der = fixture_der("rsa_pkcs1.pem");
    const std::string pkcs8_der = fixture_der("rsa_pkcs8.pem");
    std::string bad_base64 = key_fixture("rsa_pkcs1.pem");
    bad_base64[40] = '!';
    std::string end_differs = pem("RSA PRIVATE KEY", pkcs1_der);
    end_differs.replace(end_differs.rfind("RSA PRIVATE KEY"), 15, "PRIVATE KEY");
    const KeyCase cases[] = {
        {"SEC 1 EC key", key_fixture("ec_sec1.pem")},
        {"PKCS#8 EC key", key_fixture("ec_pkcs8.pem")},
        {"PKCS#8 Ed25519 key", key_fixture("ed25519.pem")},
        {"public key", key_fixture("rsa_public.pem")},
        {"PKCS#1 public key", key_fixture("rsa_public_pkcs1.pem")},
        {"certificate", key_fixture("rsa_cert.pem")},
        {"certificate first, key second",
         key_fixture("rsa_cert.pem") + key_fixture("rsa_pkcs1.pem")},
        {"encrypted PKCS#8", key_fixture("rsa_encrypted_pkcs8.pem")},
        {"encrypted PKCS#1 with Proc-Type headers", key_fixture("rsa_encrypted_pkcs1.pem")},
        {"empty", ""},
        {"no PEM block", "ssh-rsa AAAAB3NzaC1yc2E device\n"},
        {"malformed Base64", bad_base64},
        {"END label differs", end_differs},
        {"no END line", pem("RSA PRIVATE KEY", pkcs1_der).substr(0, 200)},
        {"empty body", "-----BEGIN RSA PRIVATE KEY-----\n-----END RSA PRIVATE KEY-----\n"},
        {"truncated DER", pem("RSA PRIVATE KEY", pkcs1_der.substr(0, pkcs1_der.size() - 10))},
        {"bytes after the DER", pem("RSA PRIVATE KEY", pkcs1_der + std::string("\x05\x00", 2))},
        {"truncated PKCS#8 DER", pem("PRIVATE KEY", pkcs8_der.substr(0, pkcs8_der.size() - 10))},
        {"PKCS#8 body under the PKCS#1 label", pem("RSA PRIVATE KEY", pkcs8_der)},
        {"PKCS#1 body under the PKCS#8 label", pem("PRIVATE KEY", pkcs1_der)},
        {"public key body under the PKCS#1 label",
         pem("RSA PRIVATE KEY", fixture_der("rsa_public_pkcs1.pem"))},
        {"public key body under the PKCS#8 label",
         pem("PRIVATE KEY", fixture_der("rsa_public.pem"))},
        {"other label", pem("OPENSSH PRIVATE KEY", pkcs1_der)},
        {"modulus that is not the product of the primes", key_fixture("rsa_inconsistent.pem")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto key = bytes_to_encoding_key(c.content);
        ASSERT_FALSE(key.has_value());
        EXPECT_TRUE(key.error().is_invalid_key_format()) << key.error().diagnostic();
        EXPECT_EQ(key.error().display(), invalid_key_text);
        EXPECT_EQ(key.error().diagnostic(), "InvalidKeyFormat");
    }
}

TEST(ReadPrivateKey, PassesTheFileErrorOnAndJudgesTheContent) {
    zelvo_test::TempDir dir;
    auto missing = read_private_key(dir.path() / "private.pem");
    ASSERT_FALSE(missing.has_value());
    ASSERT_NE(missing.error().io_error(), nullptr);
    EXPECT_EQ(missing.error().display(), "File not found");
    EXPECT_EQ(missing.error().io_error()->diagnostic(),
              "Custom { kind: NotFound, error: \"File not found\" }");

    auto public_key = read_private_key(zelvo_test::fixture("identity/rsa_public.pem"));
    ASSERT_FALSE(public_key.has_value());
    EXPECT_TRUE(public_key.error().is_invalid_key_format());

    auto key = read_private_key(zelvo_test::fixture("identity/rsa_pkcs8.pem"));
    ASSERT_TRUE(key.has_value()) << key.error().diagnostic();
}

TEST(ReadPrivateKey, AKeyFileOfMoreThan64KiBIsAnInvalidKeyFormat) {
    // A valid key after a preamble that brings the file to the size given.
    const std::string key = key_fixture("rsa_pkcs1.pem");
    auto padded_to = [&](std::size_t size) {
        return std::string(size - key.size() - 1, 'x') + "\n" + key;
    };
    zelvo_test::TempDir dir;
    const struct {
        const char* name;
        std::filesystem::path path;
        bool accepted;
    } cases[] = {
        {"exactly 64 KiB", dir.write("full.pem", padded_to(kMaxKeyFileSize)), true},
        {"one byte more", dir.write("over.pem", padded_to(kMaxKeyFileSize + 1)), false},
        // Endless: only a bounded read comes back.
        {"a device that never ends", "/dev/zero", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto from_file = read_private_key(c.path);
        ASSERT_EQ(from_file.has_value(), c.accepted);
        if (!from_file) {
            EXPECT_TRUE(from_file.error().is_invalid_key_format())
                << from_file.error().diagnostic();
        }
    }
    auto from_text = bytes_to_encoding_key(padded_to(kMaxKeyFileSize + 1));
    ASSERT_FALSE(from_text.has_value());
    EXPECT_TRUE(from_text.error().is_invalid_key_format());
}

TEST(ReadKeyFile, ReportsThePermissionsTheFileHadWhenRead) {
    zelvo_test::TempDir dir;
    const auto path = dir.write("private.pem", key_fixture("rsa_pkcs8.pem"));
    for (const mode_t mode : {0600, 0644, 0460}) {
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        auto file = read_key_file(path);
        ASSERT_TRUE(file.has_value()) << file.error().diagnostic();
        EXPECT_EQ(file->permissions, mode);
    }
}

TEST(KeyFileAccessWarning, NamesTheFileAndWhoBesidesTheOwnerHasAccess) {
    const struct {
        mode_t mode;
        const char* who;  // nothing: no warning
    } cases[] = {
        {0600, nullptr},
        {0400, nullptr},
        {0711, nullptr},  // execute alone gives no access to the key
        {0640, "its group can read it (mode 0640)"},
        {0604, "others can read it (mode 0604)"},
        {0644, "its group and others can read it (mode 0644)"},
        {0620, "its group can write it (mode 0620)"},
        {0666, "its group and others can read and write it (mode 0666)"},
        {0642, "its group can read it and others can write it (mode 0642)"},
        {0064, "its group can read and write it and others can read it (mode 0064)"},
        {04644, "its group and others can read it (mode 4644)"},
    };
    for (const auto& c : cases) {
        const auto warning = key_file_access_warning("/keys/private.pem", c.mode);
        if (c.who == nullptr) {
            EXPECT_FALSE(warning.has_value()) << std::oct << c.mode << ": " << *warning;
            continue;
        }
        ASSERT_TRUE(warning.has_value()) << std::oct << c.mode;
        EXPECT_EQ(*warning, "Device key file /keys/private.pem is open to more than its owner: " +
                                std::string(c.who));
    }
}

// OpenSSL's reason is shown as a quoted string: a quote, a backslash or a
// control character in it must not break the record text; the display text
// keeps it as it stands.
// One rule for every key, wherever it is held: below 2048 bits a warning,
// never a refusal.
TEST(KeySizeWarning, BelowTheSizeRs256AsksForOnly) {
    EXPECT_EQ(zelvo_oidc::key_size_warning(1024),
              "the device key is an RSA key of 1024 bits, fewer than the 2048 that RS256 asks "
              "for: make a new key of 2048 bits or more and register it with the provider");
    EXPECT_TRUE(zelvo_oidc::key_size_warning(2047).has_value());
    EXPECT_EQ(zelvo_oidc::key_size_warning(2048), std::nullopt);
    EXPECT_EQ(zelvo_oidc::key_size_warning(4096), std::nullopt);

    auto short_key = zelvo_oidc::read_private_key(zelvo_test::fixture("identity/rsa_1024.pem"));
    ASSERT_TRUE(short_key.has_value()) << short_key.error().display();
    EXPECT_EQ(short_key->bits(), 1024);
}

TEST(SigningError, DiagnosticQuotesTheReason) {
    const struct {
        const char* name;
        std::string reason;
        std::string diagnostic;
    } cases[] = {
        {"plain", "signing failed", R"(SigningError { reason: "signing failed" })"},
        {"quote", "bad \"padding\"", R"(SigningError { reason: "bad \"padding\"" })"},
        {"backslash", "C:\\key", R"(SigningError { reason: "C:\\key" })"},
        {"line break", "one\r\ntwo", R"(SigningError { reason: "one\r\ntwo" })"},
        {"other control character", "bell\x07", R"(SigningError { reason: "bell\u{7}" })"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const zelvo_oidc::SigningError error{c.reason};
        EXPECT_EQ(error.diagnostic(), c.diagnostic);
        EXPECT_EQ(error.display(), "the device key cannot sign: " + c.reason);
    }
}

}  // namespace
