#include "config.hpp"

#include <gtest/gtest.h>

#include "settings.hpp"
#include "support/test_support.hpp"

namespace {

using zelvo_platform::Environment;
using zelvo_system_stats::load_agent_config;
using zelvo_system_stats::read_settings;
using Env = Environment::Variables;

// The identity file and key as the settings read them out of `env`.
zelvo_system_stats::ConfigPaths config_paths(const Environment& env) {
    return read_settings(env).identity;
}

std::string identity_yaml(const std::string& client_id, const std::string& host) {
    return "client_id: " + client_id + "\ndomain: example.org\nhost: " + host +
           "\nid: 9e107d9d-372b-4b68-8fd1-7a2c4d5e6f70\ninitiated_on: 2024-03-18\n"
           "is_managed: false\nkey_security: software\nkey_type: rsa\nlocation: lab\n"
           "role: server\ntitle: build-host\n";
}

TEST(ConfigPaths, SetValuesAreUsedAsGivenAndOnlyUnsetOnesDefault) {
    struct Case {
        const char* name;
        Env env;
        std::string device_config_path;
        std::string private_key_path;
    };
    const Case cases[] = {
        {"neither set",
         {},
         "/etc/kelto-device-identity/device.yml",
         "/root/.local/share/kelto-device-identity/private.pem"},
        {"both set",
         {{"DEVICE_CONFIG_PATH", "/srv/device.yml"}, {"PRIVATE_KEY_PATH", "/srv/key.pem"}},
         "/srv/device.yml",
         "/srv/key.pem"},
        {"empty values stay empty", {{"DEVICE_CONFIG_PATH", ""}, {"PRIVATE_KEY_PATH", ""}}, "", ""},
        {"no trimming, no expansion, no resolution",
         {{"DEVICE_CONFIG_PATH", " ~/device.yml "}, {"PRIVATE_KEY_PATH", "$HOME/keys/../k.pem"}},
         " ~/device.yml ",
         "$HOME/keys/../k.pem"},
        {"relative paths kept",
         {{"PRIVATE_KEY_PATH", "keys/private.pem"}},
         "/etc/kelto-device-identity/device.yml",
         "keys/private.pem"},
        {"a value that is not UTF-8 counts as unset",
         {{"DEVICE_CONFIG_PATH", "/srv/K\xf6ln.yml"}, {"PRIVATE_KEY_PATH", "/srv/K\xc3\xb6ln.pem"}},
         "/etc/kelto-device-identity/device.yml",
         "/srv/K\xc3\xb6ln.pem"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto paths = config_paths(Environment::from_map(c.env));
        EXPECT_EQ(paths.device_config_path, c.device_config_path);
        EXPECT_EQ(paths.private_key_path, c.private_key_path);
    }
}

TEST(LoadAgentConfig, TakesClientIdAndIssuerFromTheFileAndOnlyStoresTheKeyPath) {
    zelvo_test::TempDir dir;
    const auto file = dir.write("device.yml", identity_yaml("67E55044-10B1-426F-9247-BB680E5FE0C8",
                                                            "https://id.example.org/"));
    const std::string missing_key = (dir.path() / "no-such-key.pem").string();
    auto config = load_agent_config(config_paths(Environment::from_map(
        {{"DEVICE_CONFIG_PATH", file.string()}, {"PRIVATE_KEY_PATH", missing_key}})));
    ASSERT_TRUE(config.has_value()) << config.error().diagnostic();
    EXPECT_EQ(config->client_id.to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
    EXPECT_EQ(config->issuer_url, "https://id.example.org//oidc");
    EXPECT_EQ(config->private_key_path, missing_key);
}

TEST(LoadAgentConfig, PassesTheIdentityFileErrorOn) {
    zelvo_test::TempDir dir;
    const auto bad = dir.write("device.yml", "- not\n- a mapping\n");
    struct Case {
        const char* name;
        std::string path;
        std::string diagnostic_start;
    };
    const Case cases[] = {
        {"empty path", "", "ConfigReadError(Os { code: 2, kind: NotFound"},
        {"missing file", (dir.path() / "absent.yml").string(),
         "ConfigReadError(Os { code: 2, kind: NotFound"},
        {"not a mapping", bad.string(),
         "ConfigParseError(Error(\"invalid type: sequence, expected struct DeviceConfig\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = load_agent_config(
            config_paths(Environment::from_map({{"DEVICE_CONFIG_PATH", c.path}})));
        ASSERT_FALSE(config.has_value());
        EXPECT_TRUE(config.error().diagnostic().starts_with(c.diagnostic_start))
            << config.error().diagnostic();
    }
}

// Service mode stops before any log line when the identity file cannot be
// loaded, wherever its path came from.
TEST(ConfigFailureReport, TheProgramStopsWithStatus101AndTheDiagnostic) {
    zelvo_test::TempDir dir;
    dir.write("device.yml",
              identity_yaml("67e55044-10b1-426f-9247-bb680e5fe0c8", "h") + "host: x\n");
    dir.write(".env", "DEVICE_CONFIG_PATH=device.yml\n");
    struct Case {
        const char* name;
        zelvo_test::RunOptions options;
        std::string report;
    };
    const Case cases[] = {
        {"missing file from the environment",
         {.args = {zelvo_test::agent_binary()},
          .env = {{"DEVICE_CONFIG_PATH", (dir.path() / "absent.yml").string()}},
          .cwd = dir.path()},
         "Failed to load device config: ConfigReadError(Os { code: 2, kind: NotFound, message: "
         "\"No such file or directory\" })"},
        {"bad file named only in .env",
         {.args = {zelvo_test::agent_binary()}, .env = {}, .cwd = dir.path()},
         "Failed to load device config: ConfigParseError(Error(\"duplicate field `host`\", line: "
         "12, column: 1))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = zelvo_test::run(c.options);
        EXPECT_EQ(result.exit_status, 101) << result.err;
        EXPECT_NE(result.err.find(c.report), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "");
    }
}

// The device's private key named as the identity file (one swapped path in
// a drop-in, .env or LoadCredential=): service mode stops and the check
// fails, each naming the file, and no piece of the key reaches either's
// output.
TEST(ConfigFailureReport, APrivateKeyGivenAsTheIdentityFileIsNeverShown) {
    zelvo_test::TempDir dir;
    struct Mode {
        const char* name;
        std::vector<std::string> args;
        int status;
    };
    const Mode modes[] = {
        {"service mode", {zelvo_test::agent_binary()}, 101},
        {"--check", {zelvo_test::agent_binary(), "--check"}, 1},
    };
    for (const char* key : {"rsa_pkcs1.pem", "rsa_pkcs8.pem"}) {
        const auto key_path = zelvo_test::fixture(std::string("identity/") + key);
        for (const auto& mode : modes) {
            SCOPED_TRACE(std::string(key) + ", " + mode.name);
            const auto result =
                zelvo_test::run({.args = mode.args,
                                 .env = {{"DEVICE_CONFIG_PATH", key_path.string()},
                                         {"PRIVATE_KEY_PATH", (dir.path() / "absent.pem").string()},
                                         {"STATE_DIRECTORY", dir.path().string()},
                                         // No package manager to list: the
                                         // machine's own apt may take seconds.
                                         {"PATH", (dir.path() / "bin").string()}},
                                 .cwd = dir.path()});
            const std::string output = result.out + result.err;
            EXPECT_EQ(result.exit_status, mode.status) << output;
            EXPECT_NE(output.find(key_path.string()), std::string::npos) << output;
            EXPECT_NE(output.find("invalid type: string of "), std::string::npos) << output;
            const auto piece =
                zelvo_test::pem_body_piece_in(zelvo_test::read_file(key_path), output);
            EXPECT_EQ(piece, std::nullopt) << *piece;
        }
    }
}

}  // namespace

namespace {

TEST(KeySettings, TheTpmKeyUriIsTakenAsGivenAndBothKeySettingsAreRefused) {
    struct Case {
        const char* name;
        Env env;
        std::optional<std::string> uri;
        bool conflict;
    };
    const Case cases[] = {
        {"neither set: the default key file", {}, std::nullopt, false},
        {"only the key file", {{"PRIVATE_KEY_PATH", "/srv/key.pem"}}, std::nullopt, false},
        {"only the TPM key",
         {{"PRIVATE_KEY_URI", "handle:0x81000101"}},
         "handle:0x81000101",
         false},
        {"the TPM key empty is kept empty (and refused when opened)",
         {{"PRIVATE_KEY_URI", ""}},
         "",
         false},
        {"both set",
         {{"PRIVATE_KEY_PATH", "/srv/key.pem"}, {"PRIVATE_KEY_URI", "handle:0x81000101"}},
         "handle:0x81000101",
         true},
        {"both set, the file setting empty",
         {{"PRIVATE_KEY_PATH", ""}, {"PRIVATE_KEY_URI", "object:/var/lib/key.ctx"}},
         "object:/var/lib/key.ctx",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto env = Environment::from_map(c.env);
        const auto settings = read_settings(env);
        EXPECT_EQ(settings.identity.private_key_uri, c.uri);
        const auto& conflict = settings.key_conflict;
        EXPECT_EQ(conflict.has_value(), c.conflict);
        if (conflict) {
            EXPECT_EQ(*conflict,
                      "Both PRIVATE_KEY_PATH and PRIVATE_KEY_URI are set: the device has one key; "
                      "unset PRIVATE_KEY_PATH to use the key in the TPM, or PRIVATE_KEY_URI to "
                      "use the key file");
        }
    }
}

}  // namespace
