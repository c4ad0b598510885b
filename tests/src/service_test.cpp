#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <vector>

#include "platform/log.hpp"
#include "src/config.hpp"
#include "src/service.hpp"
#include "support/http_server.hpp"
#include "support/test_support.hpp"

namespace {

using namespace zelvo_system_stats;

SystemPackages inventory(std::vector<std::string> names) {
    SystemPackages packages;
    for (auto& name : names) {
        packages.packages.push_back({name, "1.0", "/var/lib/dpkg"});
    }
    return packages;
}

// Package cycles driven by scripted steps: what each step answers, and what
// reached the service.
struct ScriptedSteps {
    std::expected<SystemPackages, ErrorText> listing = inventory({"a"});
    bool token_fails = false;
    bool submit_fails = false;
    std::vector<SystemPackages> submitted;
    int tokens = 0;

    PackageCycleSteps steps() {
        return PackageCycleSteps{
            [this] { return listing; },
            [this]() -> std::expected<std::string, ErrorText> {
                ++tokens;
                if (token_fails) {
                    return std::unexpected("Device related request error: refused");
                }
                return "token-" + std::to_string(tokens);
            },
            [this](const std::string&,
                   const SystemPackages& packages) -> std::expected<void, ErrorText> {
                if (submit_fails) {
                    return std::unexpected("HTTP status server error (503 Service Unavailable)");
                }
                submitted.push_back(packages);
                return {};
            },
        };
    }
};

TEST(PackageCycle, UnchangedInventorySendsNothing) {
    PackageState state;
    state.packages = inventory({"a"});
    ScriptedSteps script;
    EXPECT_EQ(run_package_cycle(state, script.steps()), PackageCycleOutcome::Unchanged);
    EXPECT_EQ(script.tokens, 0);
    EXPECT_TRUE(script.submitted.empty());
}

TEST(PackageCycle, ReorderedInventoryIsAChange) {
    PackageState state;
    state.packages = inventory({"a", "b"});
    ScriptedSteps script;
    script.listing = inventory({"b", "a"});
    EXPECT_EQ(run_package_cycle(state, script.steps()), PackageCycleOutcome::Submitted);
    EXPECT_EQ(state.packages, inventory({"b", "a"}));
}

TEST(PackageCycle, FailedStepsKeepTheKnownInventoryUntilASubmissionSucceeds) {
    const struct {
        const char* name;
        bool listing_fails;
        bool token_fails;
        bool submit_fails;
        PackageCycleOutcome outcome;
    } cases[] = {
        {"listing fails", true, false, false, PackageCycleOutcome::ListingFailed},
        {"token fails", false, true, false, PackageCycleOutcome::TokenFailed},
        {"service answers with an error status", false, false, true,
         PackageCycleOutcome::SubmitFailed},
    };
    for (const auto& c : cases) {
        PackageState state;
        state.packages = inventory({"a"});
        ScriptedSteps script;
        script.listing = c.listing_fails
                             ? std::expected<SystemPackages, ErrorText>(std::unexpected("exit 100"))
                             : inventory({"a", "new"});
        script.token_fails = c.token_fails;
        script.submit_fails = c.submit_fails;
        EXPECT_EQ(run_package_cycle(state, script.steps()), c.outcome) << c.name;
        EXPECT_EQ(state.packages, inventory({"a"})) << c.name;

        // The next tick, with everything working again, submits the change.
        script.listing = inventory({"a", "new"});
        script.token_fails = false;
        script.submit_fails = false;
        EXPECT_EQ(run_package_cycle(state, script.steps()), PackageCycleOutcome::Submitted)
            << c.name;
        EXPECT_EQ(state.packages, inventory({"a", "new"})) << c.name;
        ASSERT_EQ(script.submitted.size(), 1u) << c.name;
    }
}

TEST(PackageCycle, NothingKnownYetMeansTheFirstListingIsSubmitted) {
    PackageState state;  // the start-up submission failed
    ScriptedSteps script;
    EXPECT_EQ(run_package_cycle(state, script.steps()), PackageCycleOutcome::Submitted);
    EXPECT_EQ(script.submitted, std::vector<SystemPackages>{inventory({"a"})});
}

// Start-up against a loopback provider whose directory gives the statistics
// service a host name holding user-info: bearer tokens must never go there.
TEST(ServiceStartup, ADirectoryHostNameWithUserInfoEndsStartUpWithItsReport) {
    using zelvo_test::CannedResponse;
    using zelvo_test::json_response;
    using zelvo_test::RecordedRequest;
    zelvo_test::ScopedEnv env;
    zelvo_test::TempDir dir;
    // Should start-up go past the directory, it ends at once instead of
    // reaching the service: no package tool can be found and only the first
    // token is given out.
    env.set("PATH", dir.path().string());
    std::atomic<int> tokens = 0;
    std::string issuer;
    zelvo_test::TestServer provider([&](const RecordedRequest& request) -> CannedResponse {
        if (request.target == "/oidc/.well-known/openid-configuration") {
            return json_response(R"({"issuer":")" + issuer + R"(","authorization_endpoint":")" +
                                 issuer + R"(/auth","jwks_uri":")" + issuer +
                                 R"(/jwks","token_endpoint":")" + issuer +
                                 R"(/token","response_types_supported":["code"],)"
                                 R"("subject_types_supported":["public"],)"
                                 R"("id_token_signing_alg_values_supported":["RS256"]})");
        }
        if (request.target == "/oidc/jwks") {
            return json_response(R"({"keys":[]})");
        }
        if (request.target == "/oidc/token") {
            return ++tokens == 1 ? json_response(R"({"access_token":"t","token_type":"bearer"})")
                                 : json_response("{}", 500);
        }
        return json_response(
            R"({"applications":[{"id":"1","type":"server","name":"Stats",)"
            R"("hostname":"stats.example@evil.example","client_identifier":"stats-api"}],)"
            R"("total":1})");
    });
    issuer = provider.url("/oidc");

    // A key that others may read is used, with a warning.
    const auto key = dir.write(
        "private.pem", zelvo_test::read_file(zelvo_test::fixture("identity/rsa_pkcs1.pem")));
    ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
    zelvo_platform::log::install({zelvo_platform::log::LevelFilter::Warn, false});
    const ZelvoSystemStatsConfig config{
        .client_id = *zelvo_platform::Uuid::parse("3f1e2d4c-5b6a-4789-8abc-def012345678"),
        .issuer_url = issuer,
        .private_key_path = key.string(),
    };

    testing::internal::CaptureStdout();
    const StartupFailure failure = run_service(config);
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(failure.status, 101);
    EXPECT_EQ(failure.report,
              "InvalidHostname { hostname: \"stats.example@evil.example\", reason: \"it holds "
              "user-info (@)\" }");
    EXPECT_NE(out.find(" [WARN] Device key file " + key.string() +
                       " is open to more than its owner: its group and others can read it (mode "
                       "0644)\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(tokens, 1);
}

}  // namespace
