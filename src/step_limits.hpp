// The longest each piece of work of start-up and of the periodic cycles may
// take, each computed here alone from the limit of the client or command
// that does it. The start-up road (startup_road.hpp), the stages of
// progress.hpp and the cycles' budgets take their limits from here.
//
// A request's limits are set for a fast link and grow with the link's round
// trip up to a cap (platform/link_limits.hpp): what bounds a stage or a
// cycle is each request's limit at its longest, on the slowest link.
#pragma once

#include <chrono>

#include "platform/link_limits.hpp"
#include "stats/command.hpp"
#include "submission.hpp"
#include "zelvo_oidc/discovery.hpp"
#include "zelvo_oidc/token_request.hpp"
#include "zelvo_oidc/well_known.hpp"

namespace zelvo_system_stats::step_limits {

using std::chrono::milliseconds;

// A request's total limit, or its connect limit, on the slowest link.
constexpr milliseconds slowest_total(milliseconds fast) {
    return zelvo_platform::http::longest_limit(zelvo_platform::http::LinkLimit::Total, fast);
}
constexpr milliseconds slowest_connect(milliseconds fast) {
    return zelvo_platform::http::longest_limit(zelvo_platform::http::LinkLimit::Connect, fast);
}

// Discovery: two requests, the metadata and the keys.
constexpr milliseconds discovery() {
    return 2 * slowest_total(zelvo_oidc::kDiscoveryTimeout);
}
// One token request.
constexpr milliseconds token() {
    return slowest_total(zelvo_oidc::kTokenRequestTimeout);
}
// The directory lookup.
constexpr milliseconds directory() {
    return slowest_total(zelvo_oidc::kDirectoryTimeout);
}
// A connection to the statistics service, without a request.
constexpr milliseconds connect() {
    return slowest_connect(kSubmissionConnectTimeout);
}
// One submission.
constexpr milliseconds submission() {
    return slowest_total(kSubmissionTimeout);
}
// One package listing.
constexpr milliseconds listing() {
    return CommandLimits{}.time_limit;
}

}  // namespace zelvo_system_stats::step_limits
