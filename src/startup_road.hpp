// The road from the device's settings to its first submission as one table:
// each step with its name (startup_steps.hpp), the steps it needs, the stage
// service mode shows while it runs, its time limit, and the function that
// takes it. Service mode walks the table and stops at the first failure;
// the check walks it and skips only the steps whose inputs failed, naming
// the step each waits for.
//
// Service mode walks it in two legs: its own configuration (the identity
// file and the settings) before anything is set up, then, from the issuer
// on, the rest once the service manager listens. The service is ready
// before the first step that waits or needs a peer; the waiting steps (the
// start splay) wait first, then the road goes on.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "check_line.hpp"
#include "dotenv.hpp"
#include "progress.hpp"
#include "settings.hpp"
#include "start_splay.hpp"
#include "startup_steps.hpp"

namespace zelvo_system_stats {

// A step that passed: its line in the check (ok or WARN), and what service
// mode logs as warnings of it, each a line of its own.
struct StepPassed {
    CheckLine line;
    std::vector<std::string> warnings = {};
};

// What the road starts from: the settings, and for the check what was done
// with the `.env` file and the folder its search started in.
struct RoadInputs {
    ConfigPaths identity = {};
    // The report when both key settings are set (key_settings_conflict).
    std::optional<std::string> key_conflict = std::nullopt;
    std::expected<std::chrono::seconds, StartSplayError> start_splay = std::chrono::seconds{0};
    zelvo_platform::http::NetworkSettings network = {};
    PackageSources packages = {};
    std::optional<std::filesystem::path> state_folder = std::nullopt;
    // Where the service manager hands over the key (read_device_key).
    std::optional<std::filesystem::path> credentials_folder = std::nullopt;
    DotenvUse dotenv = {};
    std::filesystem::path working_directory = {};
};

// What the steps found, each filled by its own step.
struct RoadValues {
    std::optional<ZelvoSystemStatsConfig> config = std::nullopt;
    // The start splay's bound, and the wait service mode drew from it.
    std::chrono::seconds splay{0};
    std::chrono::milliseconds start_wait{0};
    // Starts in a row that failed on the network (restart_backoff.hpp): the
    // wait is then the restart back-off's.
    std::uint32_t failed_starts = 0;
    std::optional<zelvo_platform::Url> issuer_url;
    // Where the key lies, as the settings name it.
    std::optional<KeySource> key_source;
    std::optional<zelvo_oidc::Discovery> discovery;
    std::chrono::sys_seconds local_time_at_discovery{};
    std::optional<DeviceKey> key;
    // "this device's clock is 7,200 s ahead of the provider's", when it is
    // beyond the provider's limit.
    std::optional<std::string> clock_words;
    std::optional<zelvo_oidc::OpenIdconnectClient> client;
    // The directory's token, for its one use.
    std::optional<std::string> token;
    std::optional<std::string> stats_server_url;
    std::optional<Inventory> inventory;
};

// The inputs `settings` give, with `packages` for the listing.
[[nodiscard]] RoadInputs road_inputs(const Settings& settings, PackageSources packages);

struct Road {
    const RoadInputs& inputs;
    RoadValues values = {};
};

// Which walks take a step.
enum class RoadWalk : unsigned { Service = 1, Check = 2, Both = 3 };
// Where service mode takes a step: in its own configuration's leg, or once
// the service manager listens.
enum class RoadLeg { Configuration, Network };

struct RoadStep {
    StartupStep step;
    // The steps whose values this one takes: the check skips it when one of
    // them did not pass.
    std::array<std::optional<StartupStep>, 2> needs;
    RoadWalk walks;
    RoadLeg leg;
    // The longest its work may take; zero for a step that waits on no peer
    // and no program.
    std::chrono::milliseconds limit;
    // The stage service mode shows from this step on; none for a step that
    // is part of the stage before it (or comes before the service is ready).
    StartupStage (*stage)(const RoadValues& values);
    // Its line in the check when it passed, or its failure.
    std::expected<StepPassed, StartupFailure> (*take)(Road& road);
    // For a waiting step: how long service mode waits, once ready.
    std::chrono::milliseconds (*wait)(const RoadValues& values) = nullptr;
    // What the step judges of the settings alone, before it is taken: service
    // mode does it in its first leg, so that a setting it cannot use ends it
    // before it is ready, whichever leg takes the step.
    std::expected<void, StartupFailure> (*settle)(Road& road) = nullptr;
};

// The steps, in the order both walks take them.
std::span<const RoadStep> road_steps();

// The longest a check takes: the limits of the steps it takes. The README
// and the manual page quote it.
std::chrono::seconds longest_check();

// What service mode does around its walk.
class RoadListener {
  public:
    virtual ~RoadListener() = default;
    // The service is ready; start-up goes on with `first`.
    virtual void ready(const StartupStage& first) = 0;
    // Start-up goes on with `stage`.
    virtual void stage(const StartupStage& stage) = 0;
    // `step` starts now.
    virtual void starting(StartupStep step) { static_cast<void>(step); }
    // Waits `wait` for the waiting step `step`; false when a stop was
    // requested meanwhile.
    virtual bool wait(StartupStep step, std::chrono::milliseconds wait) = 0;
};

// Service mode's walk of `leg`: each step in turn, stopping at the first
// failure; the first leg settles the steps of the second too. True when the road was walked to its
// end, false when a stop was requested during a wait.
[[nodiscard]] std::expected<bool, StartupFailure> walk_for_service(Road& road, RoadLeg leg,
                                                                   RoadListener& listener);

class CheckReport;

// The check's walk: every step the check takes, its line added to `report`
// and handed to `shown` as it ends; a step whose needs did not pass is a
// skip naming the first of them.
void walk_for_check(Road& road, CheckReport& report,
                    const std::function<void(const CheckLine&)>& shown);

}  // namespace zelvo_system_stats
