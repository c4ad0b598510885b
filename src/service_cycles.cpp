// The rules of one cycle of the periodic work, apart from the start-up.
#include "platform/log.hpp"
#include "src/service.hpp"

namespace zelvo_system_stats {

PackageCycleOutcome run_package_cycle(PackageState& state, const PackageCycleSteps& steps) {
    auto listed = steps.list();
    if (!listed) {
        ZELVO_LOG(Error, kLogTarget, "Failed to get installed packages");
        ZELVO_LOG(Debug, kLogTarget, "Package listing failed: " + listed.error());
        return PackageCycleOutcome::ListingFailed;
    }

    std::lock_guard guard(state.lock);
    if (state.packages && *state.packages == *listed) {
        ZELVO_LOG(Debug, kLogTarget, "No package changes detected");
        return PackageCycleOutcome::Unchanged;
    }
    auto token = steps.token();
    if (!token) {
        ZELVO_LOG(Error, kLogTarget,
                  "Failed to get access token for package submission: " + token.error());
        return PackageCycleOutcome::TokenFailed;
    }
    auto submitted = steps.submit(*token, *listed);
    if (!submitted) {
        ZELVO_LOG(Error, kLogTarget, "Failed to submit package changes: " + submitted.error());
        return PackageCycleOutcome::SubmitFailed;
    }
    state.packages = std::move(*listed);
    ZELVO_LOG(Debug, kLogTarget, "Package changes submitted");
    return PackageCycleOutcome::Submitted;
}

bool submit_with_fresh_token(
    const std::function<std::expected<std::string, ErrorText>()>& token,
    const std::function<std::expected<void, ErrorText>(const std::string& token)>& submit,
    const std::string& token_failure, const std::string& submit_failure) {
    auto access_token = token();
    if (!access_token) {
        ZELVO_LOG(Error, kLogTarget, token_failure + access_token.error());
        return false;
    }
    auto submitted = submit(*access_token);
    if (!submitted) {
        ZELVO_LOG(Error, kLogTarget, submit_failure + submitted.error());
        return false;
    }
    return true;
}

}  // namespace zelvo_system_stats
