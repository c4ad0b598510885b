// How the road to a first submission (startup_road.hpp) ends when it fails:
// the step that failed and three texts, the report that ends service mode
// (the step's message where it has one, then the diagnostic form of the
// error), the cause in one line for an operator, and what to do about it.
// None of them ever holds a credential: the errors they come from leave
// tokens, assertions, key material and proxy passwords out.
#pragma once

#include <chrono>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo_system_stats {

// The steps of the road to a first submission, in the order of the road's
// table (startup_road.hpp): the one that failed ends service mode, and the
// check names its lines after them (step_name).
enum class StartupStep {
    ApplyDotenv,       // the `.env` file (the check only; a WARN at most)
    LoadDeviceConfig,  // the device identity file
    ReadStartSplay,    // the start splay setting; service mode waits it once ready
    ParseIssuerUrl,
    DiscoverProvider,
    ReadPrivateKey,     // the key settings, or the key that cannot be read or used
    CompareClock,       // the local clock against the provider's (the check only; a WARN at most)
    GetAccessToken,     // the token for the directory or for the first inventory
    FindStatsService,   // the directory lookup and the service's base URL
    ReachStatsService,  // a connection to the statistics service (the check only)
    ListPackages,
    LookAtStateFolder,  // the state folder and what waits there (the check only; a WARN at most)
};

// The step's name as the check shows it, in the order of StartupStep.
inline constexpr std::string_view kStepNames[] = {
    ".env",  "identity", "start splay", "issuer",        "discovery", "key",
    "clock", "token",    "directory",   "stats service", "packages",  "state",
};
static_assert(std::size(kStepNames) == static_cast<std::size_t>(StartupStep::LookAtStateFolder) + 1,
              "one name for each start-up step");

[[nodiscard]] constexpr std::string_view step_name(StartupStep step) {
    return kStepNames[static_cast<std::size_t>(step)];
}

// How a start-up step failed, or service mode otherwise. main decides how
// the program ends on it.
struct StartupFailure {
    // None when an exception on the main thread ended service mode, during
    // start-up or after it: no step failed.
    std::optional<StartupStep> step;
    // What ends service mode: the step's message where it has one, then the
    // diagnostic form of the error.
    std::string report;
    // The cause in one line, for an operator: "cannot read
    // /etc/x/device.yml: File not found".
    std::string display = {};
    // What to do about it, in one line; empty when there is nothing to add.
    std::string hint = {};
    // The step failed on the network in a way that may pass by itself
    // (is_network_failure, restart_backoff.hpp): the next start backs off.
    bool network = false;
    // How long the peer asked to be left alone (Retry-After on a 429 or
    // 503, at most an hour): the next start waits at least as long.
    std::chrono::seconds retry_after{0};
};

}  // namespace zelvo_system_stats
