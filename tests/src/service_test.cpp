#include <gtest/gtest.h>

#include <vector>

#include "src/service.hpp"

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

}  // namespace
