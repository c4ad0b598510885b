#include "check.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "platform/text.hpp"
#include "startup_road.hpp"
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

    EXPECT_TRUE(check_colour(tty, /*no_color=*/false));
    EXPECT_FALSE(check_colour(tty, /*no_color=*/true));
    EXPECT_FALSE(check_colour(pipe, /*no_color=*/false));

    std::fclose(pipe);
    ::close(pipe_ends[0]);
    std::fclose(tty);
    ::close(controller);
}

// The README and the manual page tell how long a check takes at most: the
// figure the step limits give.
TEST(CheckDuration, TheDocumentsQuoteTheLongestCheck) {
    const std::filesystem::path root = std::filesystem::path(ZELVO_FIXTURES_DIR) / "../..";
    const struct {
        const char* document;
        std::regex figure;
    } cases[] = {
        {"README.md", std::regex(R"(keeps its time limit: at most (\d+) s\.)")},
        {"packaging/zelvo-system-stats.8",
         std::regex(R"(so a check takes at most\s+(\d+) seconds)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        const std::string text = zelvo_test::read_file(root / c.document);
        std::smatch found;
        ASSERT_TRUE(std::regex_search(text, found, c.figure));
        EXPECT_EQ(std::stoll(found[1].str()), longest_check().count());
    }
}

// The state line of a check run by the user `uid` (with its group `gid`), in
// a child process that takes that user's identity first: "verdict", then
// the line's text and its hint, one per line.
std::string state_line_as(uid_t uid, gid_t gid, const std::filesystem::path& folder) {
    int ends[2];
    if (::pipe(ends) != 0)
        return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ends[0]);
        if (::getuid() != uid &&
            (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
            ::_exit(2);
        const CheckLine line = state_line(folder);
        const std::string out = std::string(line.verdict == Verdict::Ok     ? "ok"
                                            : line.verdict == Verdict::Warn ? "WARN"
                                                                            : "other") +
                                "\n" + line.text + "\n" + line.hint;
        const bool written =
            ::write(ends[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
        ::_exit(written ? 0 : 3);
    }
    ::close(ends[1]);
    std::string shown;
    char buffer[4096];
    for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;)
        shown.append(buffer, static_cast<std::size_t>(got));
    ::close(ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the child failed with status " + std::to_string(status);
    return shown;
}

// The check's state line asks the outbox's own rule, for the user the
// check runs as: a folder the agent would not use is a WARN naming what is
// wrong, never ok. Root's quick check looks at the folder its service's
// user owns and judges the mode alone.
TEST(CheckState, AFolderTheAgentWouldNotUseIsAWarning) {
    enum class Who { Self, Nobody };
    const passwd* nobody_entry = ::getpwnam("nobody");
    const uid_t nobody = nobody_entry ? nobody_entry->pw_uid : 65534;
    const gid_t nobody_group = nobody_entry ? nobody_entry->pw_gid : 65534;
    const bool root = ::geteuid() == 0;
    const struct {
        const char* name;
        mode_t mode;
        Who owner;    // who owns the folder
        Who checker;  // who runs the check
        const char* verdict;
        std::vector<std::string> shown;
    } cases[] = {
        {"another user's folder, checked by a user that is not root",
         0755,
         Who::Self,
         Who::Nobody,
         "WARN",
         {"belongs to root, uid 0, not to nobody", "memory only",
          "run the check as the service's"}},
        {"a group-writable folder",
         0770,
         Who::Self,
         Who::Self,
         "WARN",
         {"(its group can write to it)", "memory only", "chmod go-w "}},
        {"an others-writable folder",
         0707,
         Who::Self,
         Who::Self,
         "WARN",
         {"(others can write to it)", "memory only", "chmod go-w "}},
        {"a good folder", 0700, Who::Self, Who::Self, "ok", {"no performance records wait"}},
        {"the service user's folder, checked by that user",
         0700,
         Who::Nobody,
         Who::Nobody,
         "ok",
         {"no performance records wait"}},
        {"root's quick check of the service user's folder",
         0700,
         Who::Nobody,
         Who::Self,
         "ok",
         {"no performance records wait"}},
    };
    std::string skipped;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!root && (c.owner == Who::Nobody || c.checker == Who::Nobody)) {
            // Only root makes a folder another user owns, or becomes another user.
            skipped += std::string(skipped.empty() ? "" : "; ") + c.name;
            continue;
        }
        zelvo_test::TempDir dir;
        // The user the check runs as reaches the folder.
        std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all |
                                                     std::filesystem::perms::group_exec |
                                                     std::filesystem::perms::others_exec);
        const auto folder = dir.path() / "state";
        ASSERT_TRUE(std::filesystem::create_directory(folder));
        if (c.owner == Who::Nobody) {
            ASSERT_EQ(::chown(folder.c_str(), nobody, nobody_group), 0);
        }
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);

        const std::string shown = c.checker == Who::Nobody
                                      ? state_line_as(nobody, nobody_group, folder)
                                      : state_line_as(::getuid(), ::getgid(), folder);
        EXPECT_TRUE(shown.starts_with(std::string(c.verdict) + "\n")) << shown;
        EXPECT_NE(shown.find(folder.string()), std::string::npos) << shown;
        for (const auto& part : c.shown)
            EXPECT_NE(shown.find(part), std::string::npos) << part << " in:\n" << shown;
    }
    if (!skipped.empty())
        GTEST_SKIP() << "not run without root, which alone can make a folder another user owns "
                        "or run the check as another user: "
                     << skipped;
}

// A key file shorter than RS256 asks for is used, and the check warns of
// its size, beside the warning of a mode that is too open.
TEST(CheckProgram, AShortKeyIsAWarningBesideAnOpenMode) {
    const struct {
        mode_t mode;
        const char* hint_start;
    } cases[] = {
        {0600, "the device key is an RSA key of 1024 bits"},
        {0644, "chmod 600 "},
    };
    for (const auto& c : cases) {
        zelvo_test::TempDir dir;
        const auto key = dir.write(
            "private.pem", zelvo_test::read_file(zelvo_test::fixture("identity/rsa_1024.pem")));
        ASSERT_EQ(::chmod(key.c_str(), c.mode), 0);
        auto result = zelvo_test::run({.args = {zelvo_test::agent_binary(), "--check"},
                                       .env = {{"DEVICE_CONFIG_PATH", dir.path() / "absent.yml"},
                                               {"PRIVATE_KEY_PATH", key.string()},
                                               {"PATH", (dir.path() / "bin").string()}},
                                       .cwd = dir.path()});
        const std::string key_line = "WARN  key            " + key.string() + ": RSA 1024 bits";
        const std::size_t at = result.out.find(key_line);
        ASSERT_NE(at, std::string::npos) << result.out;
        const std::size_t hint = result.out.find('\n', at) + 1;
        EXPECT_EQ(result.out.find(c.hint_start, hint), result.out.find_first_not_of(' ', hint))
            << result.out;
        EXPECT_NE(result.out.find("fewer than the 2048 that RS256 asks for", hint),
                  std::string::npos)
            << result.out;
    }
}

// The release line: the build's release against the device's os-release
// file. Another release, or one that cannot be told, is a WARN (never a
// FAIL: the agent works all the same); the hint of another release is the
// apt source's line to change.
TEST(CheckRelease, AnotherOrUnknownReleaseIsAWarningWithTheLineToChange) {
    zelvo_test::TempDir dir;
    const auto trixie = dir.write("trixie", "ID=debian\nVERSION_CODENAME=trixie\n");
    const auto nameless = dir.write("nameless", "ID=debian\n");
    const auto noble = dir.write("noble", "ID=ubuntu\nVERSION_CODENAME=noble\n");
    const struct {
        const char* name;
        const char* built_for;
        std::filesystem::path os_release;
        Verdict verdict;
        std::string text;
        std::string hint;
    } cases[] = {
        {"the same release", "trixie", trixie, Verdict::Ok,
         "trixie (" + trixie.string() + "), as this build", ""},
        {"a device upgraded to the next release", "bookworm", trixie, Verdict::Warn,
         "this build is for Debian bookworm, the device runs trixie (" + trixie.string() + ")",
         "in /etc/apt/sources.list.d/zelvo-system-stats.sources, change \"Suites: bookworm\" to "
         "\"Suites: trixie\", then run apt update and apt full-upgrade"},
        {"a release the packages are not built for", "trixie", noble, Verdict::Warn,
         "this build is for Debian trixie, the device runs noble (" + noble.string() +
             "), for which the agent has no build",
         ""},
        {"no codename", "bookworm", nameless, Verdict::Warn,
         "this build is for Debian bookworm; the device's release is unknown: " +
             nameless.string() + " names no VERSION_CODENAME",
         ""},
        {"no file", "bookworm", dir.path() / "missing", Verdict::Warn,
         "this build is for Debian bookworm; the device's release is unknown: cannot read " +
             (dir.path() / "missing").string() + ": No such file or directory (os error 2)",
         ""},
        {"a build for no release", "", trixie, Verdict::Ok,
         "not compared: this build names no Debian release", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CheckLine line = release_line(c.built_for, "bookworm trixie", c.os_release);
        EXPECT_EQ(line.step, "release");
        EXPECT_EQ(line.verdict, c.verdict);
        EXPECT_EQ(line.text, c.text);
        EXPECT_EQ(line.hint, c.hint);
    }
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
