// The device key held by a TPM, against a software TPM (swtpm) the tests
// start and stop themselves.
#include "zelvo_oidc/tpm_key.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "zelvo-oidc/tpm_support.hpp"
#include "zelvo_oidc/device.hpp"

namespace {

using zelvo_oidc::open_tpm_key;
using zelvo_oidc::TpmKeyError;
using zelvo_tpm_test::SoftwareTpm;
using zelvo_tpm_test::verify_rs256_with;
using Cause = TpmKeyError::Cause;

const std::string client_id = "67e55044-10b1-426f-9247-bb680e5fe0c8";

zelvo_oidc::ProviderMetadata metadata() {
    zelvo_oidc::ProviderMetadata m;
    m.issuer = "https://id.example.org/oidc";
    return m;
}

// The signature segment of an assertion, decoded, and what it signs.
struct SignedParts {
    std::string signing_input;
    std::string signature;
};

SignedParts split(const std::string& jwt) {
    const auto last_dot = jwt.rfind('.');
    return {jwt.substr(0, last_dot), zelvo_test::base64url_decode(jwt.substr(last_dot + 1))};
}

// What the agent's check says of a TPM key, run as an operator would: in
// `folder`, with `env` (the key's URI, and no identity file, so that nothing
// goes beyond this machine) and nothing else of the environment; the empty
// folder as PATH, so that the packages step fails at once.
struct KeyCheck {
    int status = -1;
    std::string output;    // standard output, then standard error
    std::string key_line;  // the key step's line, without its verdict and step
    std::string verdict;
};

KeyCheck check_key(const std::filesystem::path& folder, std::map<std::string, std::string> env) {
    env.emplace("PATH", folder.string());
    env.emplace("DEVICE_CONFIG_PATH", (folder / "absent.yml").string());
    const auto result = zelvo_test::run({.args = {zelvo_test::agent_binary(), "--check"},
                                         .env = std::move(env),
                                         .cwd = folder,
                                         .timeout_seconds = 60});
    KeyCheck check{result.exit_status, result.out + result.err, "", ""};
    // A line: the verdict in 6 columns, the step in 15, then the text.
    std::istringstream lines(result.out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.size() > 21 && line.substr(6, 15).starts_with("key ")) {
            check.verdict = line.substr(0, line.find(' '));
            check.key_line = line.substr(21);
        }
    }
    return check;
}

class TpmKeyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const auto reason = zelvo_tpm_test::unavailable_reason()) {
            GTEST_SKIP() << "no software TPM: " << *reason;
        }
        tpm_.emplace();
        // The provider finds the TPM through its own variable, which the
        // agent sets at start.
        zelvo_tpm_test::settle_tpm(tpm_->tcti());
    }

    std::optional<SoftwareTpm> tpm_;
};

TEST_F(TpmKeyTest, SignsAssertionsInTheTpmThatVerifyWithItsPublicKey) {
    tpm_->create_persistent_key("0x81000101");
    const std::string public_pem = tpm_->public_pem("0x81000101");

    // The key named by its handle, and by a file naming that handle.
    for (const std::string& uri : {std::string("handle:0x81000101"),
                                   "object:" + tpm_->serialized_handle("0x81000101").string()}) {
        SCOPED_TRACE(uri);
        auto key = open_tpm_key(uri);
        ASSERT_TRUE(key.has_value()) << key.error().display();
        EXPECT_EQ(key->bits(), 2048);
        auto jwt = zelvo_oidc::make_device_jwt(client_id, metadata(), *key);
        ASSERT_TRUE(jwt.has_value()) << jwt.error().display();
        const auto parts = split(*jwt);
        EXPECT_EQ(parts.signature.size(), 256u);
        EXPECT_TRUE(verify_rs256_with(public_pem, parts.signing_input, parts.signature));
    }
}

TEST_F(TpmKeyTest, TwoTasksSigningAtOnceBothGetGoodSignatures) {
    tpm_->create_persistent_key("0x81000101");
    const std::string public_pem = tpm_->public_pem("0x81000101");
    auto key = open_tpm_key("handle:0x81000101");
    ASSERT_TRUE(key.has_value()) << key.error().display();

    // The provider must not be entered by two threads at once: the key
    // takes turns, and every signature of both comes out right.
    constexpr int rounds = 8;
    std::vector<std::string> results[2];
    {
        std::jthread tasks[2];
        for (int t = 0; t < 2; ++t) {
            tasks[t] = std::jthread([&, t] {
                for (int i = 0; i < rounds; ++i) {
                    auto jwt = zelvo_oidc::make_device_jwt(client_id, metadata(), *key);
                    results[t].push_back(jwt ? *jwt : "failed: " + jwt.error().display());
                }
            });
        }
    }
    for (const auto& task_results : results) {
        ASSERT_EQ(task_results.size(), static_cast<std::size_t>(rounds));
        for (const auto& jwt : task_results) {
            ASSERT_FALSE(jwt.starts_with("failed")) << jwt;
            const auto parts = split(jwt);
            EXPECT_TRUE(verify_rs256_with(public_pem, parts.signing_input, parts.signature));
        }
    }
}

TEST_F(TpmKeyTest, EachUnusableKeyIsRefusedWithItsCauseAndTheUri) {
    tpm_->create_persistent_key("0x81000102", "ecc256");
    // A key for decryption only: no sign attribute.
    tpm_->create_persistent_key("0x81000104", "rsa2048",
                                "fixedtpm|fixedparent|sensitivedataorigin|userwithauth|decrypt");
    struct Case {
        const char* name;
        std::string uri;
        Cause cause;
        std::string display;
    };
    const Case cases[] = {
        {"the setting empty", "", Cause::EmptySetting, "TPM key : the setting is empty"},
        {"a file, not a TPM key", "file:/etc/device/private.pem", Cause::NotTpmUri,
         "TPM key file:/etc/device/private.pem: not a TPM key"},
        {"no key at that handle", "handle:0x81000199", Cause::NoKey,
         "TPM key handle:0x81000199: no key there"},
        {"no object file there", "object:/nonexistent/key.ctx", Cause::NoKey,
         "TPM key object:/nonexistent/key.ctx: no key there"},
        {"an elliptic-curve key", "handle:0x81000102", Cause::NotRsa,
         "TPM key handle:0x81000102: not an RSA key"},
        {"a key without the sign attribute", "handle:0x81000104", Cause::CannotSign,
         "TPM key handle:0x81000104: the key cannot sign"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto key = open_tpm_key(c.uri);
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(key.error().cause(), c.cause) << key.error().display();
        EXPECT_TRUE(key.error().display().starts_with(c.display)) << key.error().display();
        EXPECT_EQ(key.error().uri(), c.uri);
    }

    // A TPM in dictionary-attack lockout loads the key but refuses its
    // signature: the report gives the TPM's own reason.
    tpm_->create_persistent_key("0x81000101");
    tpm_->lock_out("0x81000101");
    auto key = open_tpm_key("handle:0x81000101");
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().cause(), Cause::CannotSign) << key.error().display();
    EXPECT_TRUE(key.error().display().starts_with("TPM key handle:0x81000101: the key cannot sign"))
        << key.error().display();
    EXPECT_THAT(key.error().display(), ::testing::HasSubstr("DA lockout mode"));
}

// A key shorter than RS256 asks for is used as a key file of that size is:
// it signs, and the check warns of its size.
TEST_F(TpmKeyTest, AnRsaKeyOf1024BitsSignsAndTheCheckWarnsOfItsSize) {
    tpm_->create_persistent_key("0x81000103", "rsa1024");
    auto key = open_tpm_key("handle:0x81000103");
    ASSERT_TRUE(key.has_value()) << key.error().display();
    EXPECT_EQ(key->bits(), 1024);
    EXPECT_TRUE(zelvo_oidc::make_device_jwt(client_id, metadata(), *key).has_value());

    zelvo_test::TempDir folder;
    const auto check = check_key(folder.path(), {{"PRIVATE_KEY_URI", "handle:0x81000103"},
                                                 {"TPM2OPENSSL_TCTI", tpm_->tcti()}});
    EXPECT_EQ(check.verdict, "WARN") << check.output;
    EXPECT_EQ(check.key_line, "TPM key handle:0x81000103: RSA 1024 bits") << check.output;
    EXPECT_THAT(check.output, ::testing::HasSubstr("an RSA key of 1024 bits, fewer than the 2048"));
}

TEST_F(TpmKeyTest, AStoppedTpmFailsTheOpeningAndLaterOnlyTheSignaturesUntilItIsBack) {
    tpm_->create_persistent_key("0x81000101");
    auto key = open_tpm_key("handle:0x81000101");
    ASSERT_TRUE(key.has_value()) << key.error().display();
    tpm_->stop();

    // Once running, a TPM gone fails that assertion, not the program.
    auto jwt = zelvo_oidc::make_device_jwt(client_id, metadata(), *key);
    ASSERT_FALSE(jwt.has_value());
    EXPECT_TRUE(
        jwt.error().display().starts_with("Device encoding error: the device key cannot sign: "))
        << jwt.error().display();

    // The TPM back after a reset: the next assertion is signed again, by
    // the same key, without opening it anew.
    tpm_->restart();
    auto again = zelvo_oidc::make_device_jwt(client_id, metadata(), *key);
    ASSERT_TRUE(again.has_value()) << again.error().display();
    const auto parts = split(*again);
    EXPECT_TRUE(
        verify_rs256_with(tpm_->public_pem("0x81000101"), parts.signing_input, parts.signature));
    tpm_->stop();

    // At start-up it is a report that names the key.
    auto reopened = open_tpm_key("handle:0x81000101");
    ASSERT_FALSE(reopened.has_value());
    EXPECT_EQ(reopened.error().cause(), Cause::ProviderUnavailable);
    EXPECT_TRUE(reopened.error().display().starts_with(
        "TPM key handle:0x81000101: OpenSSL's tpm2 provider did not start"))
        << reopened.error().display();
    EXPECT_TRUE(reopened.error().diagnostic().starts_with(
        R"(TpmKeyError { uri: "handle:0x81000101", cause: ProviderUnavailable)"))
        << reopened.error().diagnostic();
}

// The URI names a key of the TPM, never a file: an entry of the working
// folder named like it (a FIFO, which would block its opening for ever) is
// not opened, and the check shows the TPM's key.
TEST_F(TpmKeyTest, AnEntryOfTheWorkingFolderNamedLikeTheUriIsNeverOpened) {
    tpm_->create_persistent_key("0x81000101");
    const auto serialized = tpm_->serialized_handle("0x81000101");
    zelvo_test::TempDir folder;
    for (const std::string& uri :
         {std::string("handle:0x81000101"), "object:" + serialized.string()}) {
        SCOPED_TRACE(uri);
        // "object:/tmp/.../handle.tr" is the path "object:" and below it.
        const auto fifo = uri.starts_with("object:")
                              ? folder.path() / "object:" / serialized.relative_path()
                              : folder.path() / uri;
        std::filesystem::create_directories(fifo.parent_path());
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;
        const auto check = check_key(
            folder.path(), {{"PRIVATE_KEY_URI", uri}, {"TPM2OPENSSL_TCTI", tpm_->tcti()}});
        EXPECT_EQ(check.status, 1) << check.output;
        EXPECT_EQ(check.verdict, "ok") << check.output;
        EXPECT_EQ(check.key_line, "TPM key " + uri + ": RSA 2048 bits") << check.output;
    }
}

// What the program sets for the TPM stack: the way to the TPM always (the
// kernel's resource manager when none is given), and the stack's silence
// only outside debugging and never over a TSS2_LOG the operator set.
TEST(TpmEnvironment, TheWayToTheTpmAlwaysAndTheStacksSilenceUnlessSet) {
    using zelvo_oidc::TpmVariable;
    EXPECT_EQ(zelvo_oidc::tpm_environment("", false),
              (std::vector<TpmVariable>{{"TPM2OPENSSL_TCTI", "device:/dev/tpmrm0", true},
                                        {"TSS2_LOG", "all+none", false}}));
    EXPECT_EQ(zelvo_oidc::tpm_environment("swtpm:port=2321", true),
              (std::vector<TpmVariable>{{"TPM2OPENSSL_TCTI", "swtpm:port=2321", true}}));
}

// With TPM2OPENSSL_TCTI unset the TPM is looked for at /dev/tpmrm0 alone:
// a TPM that anyone may serve on the simulator's port of loopback is not
// used. The TPM stack's own messages stay out of the check's output unless
// ZELVO_LOG=debug asks for them.
TEST(TpmKeyUnnamedTpm, ATpmOnTheSimulatorsPortIsNeverUsed) {
    if (const auto reason = zelvo_tpm_test::unavailable_reason()) {
        GTEST_SKIP() << "no software TPM: " << *reason;
    }
    std::optional<SoftwareTpm> impostor;
    try {
        impostor.emplace(2321);
    } catch (const std::runtime_error& error) {
        GTEST_SKIP() << "the simulator's ports are taken here: " << error.what();
    }
    impostor->create_persistent_key("0x81000101");

    // The library itself never lets the TPM stack choose: an unset way to
    // the TPM is settled as the kernel's resource manager, and nothing else.
    const bool no_device = !std::filesystem::exists("/dev/tpmrm0");
    ::unsetenv("TPM2OPENSSL_TCTI");
    zelvo_tpm_test::settle_tpm("");
    auto key = open_tpm_key("handle:0x81000101");
    ASSERT_FALSE(key.has_value());
    if (no_device) {
        EXPECT_EQ(key.error().cause(), Cause::ProviderUnavailable);
        EXPECT_THAT(key.error().display(), ::testing::HasSubstr("through device:/dev/tpmrm0"));
    }
    ::unsetenv("TPM2OPENSSL_TCTI");

    const std::regex stack_line("^(WARNING|ERROR):", std::regex::multiline);
    zelvo_test::TempDir folder;
    for (const bool debug : {false, true}) {
        SCOPED_TRACE(debug ? "ZELVO_LOG=debug" : "ZELVO_LOG unset");
        std::map<std::string, std::string> env{{"PRIVATE_KEY_URI", "handle:0x81000101"}};
        if (debug) {
            env.emplace("ZELVO_LOG", "debug");
        }
        const auto check = check_key(folder.path(), env);
        EXPECT_EQ(check.status, 1) << check.output;
        EXPECT_EQ(check.verdict, "FAIL") << check.output;
        EXPECT_THAT(check.key_line, ::testing::Not(::testing::HasSubstr("RSA 2048 bits")));
        const bool stack_lines = std::regex_search(check.output, stack_line);
        if (!debug) {
            EXPECT_FALSE(stack_lines) << check.output;
        }
        // Where this machine has no TPM, the reason the stack would have
        // given is in the line, and with debugging the stack gives it too.
        if (no_device) {
            EXPECT_THAT(
                check.key_line,
                ::testing::HasSubstr("through device:/dev/tpmrm0: /dev/tpmrm0: No such file"))
                << check.output;
            EXPECT_EQ(stack_lines, debug) << check.output;
        }
    }
}

}  // namespace
