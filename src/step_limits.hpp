// The longest each piece of work of start-up and of the periodic cycles may
// take, each computed here alone from the limit of the client or command
// that does it. The start-up road (startup_road.hpp), the stages of
// progress.hpp and the cycles' budgets take their limits from here.
#pragma once

#include <chrono>

#include "stats/command.hpp"
#include "submission.hpp"
#include "zelvo_oidc/discovery.hpp"
#include "zelvo_oidc/token_request.hpp"
#include "zelvo_oidc/well_known.hpp"

namespace zelvo_system_stats::step_limits {

using std::chrono::milliseconds;

// Discovery: two requests, the metadata and the keys.
constexpr milliseconds discovery() {
    return 2 * zelvo_oidc::kDiscoveryTimeout;
}
// One token request.
constexpr milliseconds token() {
    return zelvo_oidc::kTokenRequestTimeout;
}
// The directory lookup.
constexpr milliseconds directory() {
    return zelvo_oidc::kDirectoryTimeout;
}
// A connection to the statistics service, without a request.
constexpr milliseconds connect() {
    return kSubmissionConnectTimeout;
}
// One submission.
constexpr milliseconds submission() {
    return kSubmissionTimeout;
}
// One package listing.
constexpr milliseconds listing() {
    return CommandLimits{}.time_limit;
}

}  // namespace zelvo_system_stats::step_limits
