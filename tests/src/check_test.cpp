#include "check.hpp"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/text.hpp"
#include "support/http_server.hpp"
#include "support/test_support.hpp"

namespace {

using namespace zelvo_system_stats;

TEST(CheckLine, VerdictStepAndTextInColumnsWithTheHintUnderTheText) {
    EXPECT_EQ(
        format_check_line({Verdict::Ok, "discovery", "https://id.example/ (0.21 s)", ""}, false),
        "ok    discovery      https://id.example/ (0.21 s)\n");
    EXPECT_EQ(format_check_line(
                  {Verdict::Fail, "stats service", "no connection", "check the firewall"}, false),
              "FAIL  stats service  no connection\n"
              "                     check the firewall\n");
    // A step name longer than its column still leaves a space before the text.
    EXPECT_EQ(format_check_line({Verdict::Skip, "a-very-long-step", "waits for key", ""}, false),
              "skip  a-very-long-step waits for key\n");
}

TEST(CheckLine, ColourOnlyOnTheVerdictWordAndTheColumnsStay) {
    EXPECT_EQ(format_check_line({Verdict::Warn, "clock", "7,200 s ahead", "fix it"}, true),
              "\x1b[33mWARN\x1b[0m  clock          7,200 s ahead\n"
              "                     fix it\n");
    EXPECT_EQ(format_check_line({Verdict::Fail, "key", "x", ""}, true),
              "\x1b[31mFAIL\x1b[0m  key            x\n");
}

TEST(CheckReport, ASkipNamesTheFirstNeededStepThatDidNotPass) {
    CheckReport report;
    report.add({Verdict::Ok, "identity", "", ""});
    report.add({Verdict::Warn, "key", "", ""});
    report.add({Verdict::Fail, "discovery", "", ""});
    EXPECT_EQ(report.blocked_by({"identity", "key"}), std::nullopt) << "a WARN passes";
    EXPECT_EQ(report.blocked_by({"key", "discovery"}), "discovery");
    report.add(CheckReport::skipped("token", "discovery"));
    EXPECT_EQ(report.lines().back().text, "waits for discovery");
    // A skipped step blocks the steps after it in turn, named by itself.
    EXPECT_EQ(report.blocked_by({"token"}), "token");
    EXPECT_EQ(report.blocked_by({"never-ran"}), "never-ran");
}

TEST(CheckReport, PassesUnlessAStepFailed) {
    const struct {
        const char* name;
        std::vector<Verdict> verdicts;
        bool passed;
    } cases[] = {
        {"all ok", {Verdict::Ok, Verdict::Ok}, true},
        {"a warning", {Verdict::Ok, Verdict::Warn}, true},
        {"a failure", {Verdict::Warn, Verdict::Fail, Verdict::Skip}, false},
        {"nothing", {}, true},
    };
    for (const auto& c : cases) {
        CheckReport report;
        for (Verdict verdict : c.verdicts)
            report.add({verdict, "step", "", ""});
        EXPECT_EQ(report.passed(), c.passed) << c.name;
    }
}

// Colour only on a terminal, and never with NO_COLOR set (whatever TERM says).
TEST(CheckColour, OnATerminalWithoutNoColorOnly) {
    int controller = -1;
    int terminal = -1;
    ASSERT_EQ(::openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
    std::FILE* tty = ::fdopen(terminal, "w");
    ASSERT_NE(tty, nullptr);
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    std::FILE* pipe = ::fdopen(pipe_ends[1], "w");
    ASSERT_NE(pipe, nullptr);

    using zelvo_platform::Environment;
    EXPECT_TRUE(check_colour(tty, Environment::from_map({})));
    EXPECT_FALSE(check_colour(tty, Environment::from_map({{"NO_COLOR", "1"}})));
    EXPECT_FALSE(check_colour(pipe, Environment::from_map({{"TERM", "xterm-256color"}})));

    std::fclose(pipe);
    ::close(pipe_ends[0]);
    std::fclose(tty);
    ::close(controller);
}

// What a provider publishes reaches the check's lines escaped: an issuer or
// a token endpoint holding ESC sequences, CR and a line break cannot erase
// the check's lines on a terminal or forge one of its own.
TEST(CheckProgram, APeersTextCannotEraseOrForgeLines) {
    // In JSON: up a line, erase it, back to its start, then a new line.
    const std::string forged = R"(\u001b[1A\u001b[2K\r\nok    identity       forged)";
    const struct {
        const char* name;
        std::string issuer_suffix;
        std::string token_endpoint_suffix;
        const char* failed;  // the start of the line that fails
    } cases[] = {
        {"an issuer that is not the device's", forged, "", "FAIL  discovery      issuer mismatch"},
        {"a token endpoint that is no URL", "", "?" + forged,
         "FAIL  discovery      refused token_endpoint"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zelvo_test::TestServer provider([&](const zelvo_test::RecordedRequest& request) {
            const std::string issuer = "http://" + request.header("host").value_or("") + "/oidc";
            if (request.target == "/oidc/.well-known/openid-configuration") {
                return zelvo_test::json_response(
                    R"({"issuer":")" + issuer + c.issuer_suffix +
                    R"(","authorization_endpoint":")" + issuer + R"(/auth","jwks_uri":")" + issuer +
                    R"(/jwks","token_endpoint":")" + issuer + "/token" + c.token_endpoint_suffix +
                    R"(","response_types_supported":["code"],"subject_types_supported":)"
                    R"(["public"],"id_token_signing_alg_values_supported":["RS256"]})");
            }
            if (request.target == "/oidc/jwks") {
                return zelvo_test::json_response(R"({"keys":[]})");
            }
            if (request.target.starts_with("/oidc/token")) {
                return zelvo_test::json_response(R"({"access_token":"t","token_type":"bearer"})");
            }
            return zelvo_test::json_response("{}", 404);
        });
        zelvo_test::TempDir dir;
        std::string identity = zelvo_test::read_file(zelvo_test::fixture("identity/device.yml"));
        const std::string enrolled_host = "host: https://id.example.org\n";
        ASSERT_NE(identity.find(enrolled_host), std::string::npos);
        identity.replace(identity.find(enrolled_host), enrolled_host.size(),
                         "host: " + provider.url() + "\n");
        const auto key = dir.write(
            "private.pem", zelvo_test::read_file(zelvo_test::fixture("identity/rsa_pkcs1.pem")));
        ASSERT_EQ(::chmod(key.c_str(), 0600), 0);

        auto result = zelvo_test::run(
            {.args = {zelvo_test::agent_binary(), "--check"},
             .env = {{"DEVICE_CONFIG_PATH", dir.write("device.yml", identity).string()},
                     {"PRIVATE_KEY_PATH", key.string()},
                     {"PATH", (dir.path() / "bin").string()}},
             .cwd = dir.path()});
        const std::string shown = result.out + result.err;
        EXPECT_EQ(result.exit_status, 1) << shown;
        EXPECT_NE(result.out.find(c.failed), std::string::npos) << shown;
        EXPECT_NE(shown.find("forged"), std::string::npos) << shown;
        EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
        EXPECT_EQ(shown.find('\r'), std::string::npos) << shown;
        // Each line is a verdict's or a hint under it; "ok    identity"
        // starts one line only, the real one.
        int identity_lines = 0;
        for (std::string_view line : zelvo_platform::split_lines(
                 result.out, zelvo_platform::CarriageReturns::BeforeLineFeed)) {
            EXPECT_TRUE(line.starts_with("ok ") || line.starts_with("WARN ") ||
                        line.starts_with("FAIL ") || line.starts_with("skip ") ||
                        line.starts_with(std::string(21, ' ')))
                << line;
            identity_lines += line.starts_with("ok    identity") ? 1 : 0;
        }
        EXPECT_EQ(identity_lines, 1) << shown;
    }
}

}  // namespace
