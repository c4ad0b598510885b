/*
 * Walks one table of start-up steps, kRoad, in two ways. walk_for_service takes one leg per call
 * and returns the first failure, while walk_for_check goes through the whole table, turns each
 * outcome into a report line and skips steps whose needs were not met. A step's function reads the
 * road's inputs, stores its result in the road's values and returns a line or a StartupFailure.
 * Later steps dereference what earlier ones stored, so the order of the rows and their needs keep
 * those optionals filled. Changing either can leave a step reading an empty value.
 */
#include "startup_road.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <vector>

#include "check.hpp"
#include "link_report.hpp"
#include "log_target.hpp"
#include "platform/file.hpp"
#include "platform/log.hpp"
#include "platform/text_format.hpp"
#include "restart_backoff.hpp"
#include "step_limits.hpp"
#include "zelvo_oidc/provider_hints.hpp"

namespace zelvo_system_stats {

namespace {

using zelvo_platform::debug_escape;
using Taken = std::expected<StepPassed, StartupFailure>;

// Times one step.
class Stopwatch {
  public:
    std::string text() const { return seconds_text(std::chrono::steady_clock::now() - start_); }

  private:
    // Set when the object is made, so a step declares its Stopwatch just before the call it times.
    // The steady clock does not jump when the system time is corrected.
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// A user without a name, such as one known only on another system, is shown by number: "uid 1001".
std::string owner_name(uid_t uid) {
    return zelvo_platform::user_name(uid).value_or("uid " + std::to_string(uid));
}

std::string mode_text(mode_t permissions) {
    char text[8];
    // The mask drops the file type and keeps the permission, set-id and sticky bits, so 0100600
    // becomes "0600". At most four digits remain, which fit the buffer with their terminator.
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(permissions & 07777));
    return text;
}

// "https" or "https and http": the schemes of the endpoints the device
// reaches after discovery.
std::string endpoint_schemes(const zelvo_oidc::ProviderMetadata& metadata) {
    std::vector<std::string> schemes;
    // Pointers let an absent token endpoint take part as null and be passed over. The token
    // endpoint comes first, so its scheme leads the text.
    for (const std::string* url :
         {metadata.token_endpoint ? &*metadata.token_endpoint : nullptr, &metadata.jwks_uri}) {
        if (!url)
            continue;
        auto parsed = zelvo_platform::parse_absolute_url(*url);
        // A URL that does not parse is shown as "?" instead of failing a discovery that has
        // already succeeded.
        const std::string scheme = parsed ? parsed->scheme() : "?";
        // Two https endpoints give "https" once; the list holds each scheme a single time.
        if (std::find(schemes.begin(), schemes.end(), scheme) == schemes.end())
            schemes.push_back(scheme);
    }
    std::string text;
    for (const auto& scheme : schemes)
        text += (text.empty() ? "" : " and ") + scheme;
    return text;
}

// The warnings of the StepPassed stay empty here. A Warn verdict alone therefore shows in the
// check but puts nothing in the service's log; take_key fills the warnings itself for that reason.
StepPassed line(StartupStep step, Verdict verdict, std::string text, std::string hint = {}) {
    return StepPassed{
        CheckLine{verdict, std::string(step_name(step)), std::move(text), std::move(hint)}};
}

StepPassed ok(StartupStep step, std::string text) {
    return line(step, Verdict::Ok, std::move(text));
}

// A line about a host, with what its connection measured of the link; a
// slow or lossy link makes it a warning with a hint.
StepPassed link_line(StartupStep step, std::string text,
                     const zelvo_platform::http::LinkTimes& link) {
    text += "; " + link_text(link);
    std::string hint = link_hint(link);
    if (hint.empty())
        return ok(step, std::move(text));
    return line(step, Verdict::Warn, std::move(text), std::move(hint));
}

// No branch returns a failure: an ignored file is a warning and a missing one is fine. The ignored
// case is tested first, so it wins if both fields are set.
Taken take_dotenv(Road& road) {
    const DotenvUse& use = road.inputs.dotenv;
    constexpr StartupStep step = StartupStep::ApplyDotenv;
    if (use.ignored)
        return line(step, Verdict::Warn, *use.ignored, use.mend);
    if (use.applied)
        return ok(step, use.applied->string());
    return ok(step, "none found from " + road.inputs.working_directory.string());
}

Taken take_identity(Road& road) {
    auto config = read_identity(road.inputs.identity);
    if (!config)
        return std::unexpected(std::move(config.error()));
    // Stored before the line is built, because the line reads the client from the road's values;
    // the issuer and token steps depend on it too.
    road.values.config = std::move(*config);
    return ok(StartupStep::LoadDeviceConfig, road.inputs.identity.device_config_path + " (client " +
                                                 road.values.config->client_id.to_string() + ")");
}

Taken take_start_splay(Road& road) {
    const auto& splay = road.inputs.start_splay;
    if (!splay) {
        return std::unexpected(
            StartupFailure{StartupStep::ReadStartSplay,
                           std::string("Failed to read ") + kStartSplayVariable + ": " +
                               splay.error().diagnostic(),
                           splay.error().display(),
                           std::string("set ") + kStartSplayVariable +
                               " to a whole number of seconds (environment or .env), or unset it"});
    }
    // Only the upper bound is kept. The wait that service mode really makes is start_wait, which
    // this step does not touch.
    road.values.splay = *splay;
    if (*splay == std::chrono::seconds{0})
        return ok(StartupStep::ReadStartSplay, "no wait before the first request");
    return ok(StartupStep::ReadStartSplay, "a random wait of less than " +
                                               std::to_string(splay->count()) +
                                               " s before the first request");
}

Taken take_issuer(Road& road) {
    // Dereferences the identity without a test: LoadDeviceConfig must have passed, which the row's
    // needs state for the check and the earlier leg ensures for the service.
    auto url = parse_issuer(*road.values.config);
    if (!url)
        return std::unexpected(std::move(url.error()));
    road.values.issuer_url = std::move(*url);
    return ok(StartupStep::ParseIssuerUrl, road.values.issuer_url->text());
}

Taken take_discovery(Road& road) {
    const Stopwatch watch;
    auto discovery = discover(*road.values.issuer_url, road.inputs.network);
    if (!discovery)
        return std::unexpected(std::move(discovery.error()));
    RoadValues& values = road.values;
    values.discovery = std::move(*discovery);
    // Noted at once and not in take_clock, because the key is read in between and that time would
    // count as clock skew. It is floored to whole seconds, the resolution of an HTTP Date.
    values.local_time_at_discovery =
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    // What the provider published is shown escaped, as in the log: its
    // issuer equals the identity file's, but its endpoints are its own.
    return link_line(StartupStep::DiscoverProvider,
                     debug_escape(values.discovery->metadata.issuer) + " (" + watch.text() +
                         "), endpoints over " + endpoint_schemes(values.discovery->metadata),
                     values.discovery->link);
}

// Chooses where the key comes from using the settings alone, without reading the key. That lets
// the service report contradictory key settings in its first leg, before it waits or contacts the
// provider.
std::expected<void, StartupFailure> settle_key(Road& road) {
    const ConfigPaths& paths = road.inputs.identity;
    auto source =
        key_source(paths.private_key_path, paths.private_key_uri, road.inputs.key_conflict);
    if (!source)
        return std::unexpected(std::move(source.error()));
    road.values.key_source = std::move(*source);
    return {};
}

Taken take_key(Road& road) {
    // The source was stored by settle_key, which has to run first; walk_for_service and
    // settle_and_take both see to that.
    auto key = read_device_key(*road.values.key_source, road.inputs.credentials_folder);
    if (!key)
        return std::unexpected(std::move(key.error()));
    road.values.key = std::move(*key);
    const DeviceKey& read = *road.values.key;
    constexpr StartupStep step = StartupStep::ReadPrivateKey;
    const std::string& location = read.source.location;
    const std::string bits = "RSA " + std::to_string(read.key.bits()) + " bits";
    // The TPM wording is the starting point, and a key that comes with file facts replaces it
    // whole just below.
    std::string text = "TPM key " + location + ": " + bits;
    std::string hint;
    std::vector<std::string> warnings;
    if (read.file) {
        const KeyFileFacts& file = *read.file;
        text = location + ": " + bits + ", mode " + mode_text(file.permissions) + ", owner " +
               owner_name(file.owner);
        if (file.access_warning) {
            hint = "chmod 600 " + location + ": " + *file.access_warning;
            warnings.push_back(*file.access_warning);
        }
    }
    if (read.size_warning) {
        // The hint joins both warnings with "; " when the file's access and the key's size are
        // each in question. The separator is left out when the size warning stands alone.
        hint += (hint.empty() ? "" : "; ") + *read.size_warning;
        warnings.push_back(*read.size_warning);
    }
    if (hint.empty())
        return ok(step, std::move(text));
    StepPassed warned = line(step, Verdict::Warn, std::move(text), std::move(hint));
    // The same warnings go out twice by design of the two walks: the check shows them in the hint,
    // and walk_for_service logs each of these entries.
    warned.warnings = std::move(warnings);
    return warned;
}

Taken take_clock(Road& road) {
    constexpr StartupStep step = StartupStep::CompareClock;
    const zelvo_oidc::Discovery& discovery = *road.values.discovery;
    // Without a Date there is nothing to compare, so the step warns and leaves clock_words unset.
    if (!discovery.provider_time)
        return line(step, Verdict::Warn, "not compared: the provider's answer carried no Date");
    const zelvo_oidc::ClockSkew skew(road.values.local_time_at_discovery, *discovery.provider_time);
    using zelvo_oidc::SecondsDigits;
    if (!skew.beyond_limit()) {
        return ok(step, skew.size_text(SecondsDigits::Grouped) +
                            " from the provider's (the limit is " +
                            std::to_string(zelvo_oidc::kClockSkewLimit.count()) + " s)");
    }
    const std::string gap = skew.gap_text(SecondsDigits::Grouped);
    // Kept for take_token, which puts these words in its hint if the token is not granted. The
    // service walk does not take this step, so it does not set them.
    road.values.clock_words = "this device's clock is " + gap;
    return line(step, Verdict::Warn, gap + " (the Date of its answer)",
                "the provider may refuse this device's assertions: check its time synchronisation");
}

Taken take_token(Road& road) {
    RoadValues& values = road.values;
    // Built in place inside the road's values, so the client outlives this step and the reference
    // stays good for the calls below. A repeated walk over the same road replaces it.
    const zelvo_oidc::OpenIdconnectClient& client = values.client.emplace(
        device_client(*values.config, *values.discovery, values.key->key, road.inputs.network));
    const Stopwatch watch;
    auto token = get_access_token(client);
    if (!token) {
        StartupFailure failure = token_failure(token.error(), client);
        // A refusal with a clock the provider disagrees with: the clock is
        // the likelier cause.
        if (values.clock_words)
            failure.hint = *values.clock_words + ": check its time synchronisation";
        return std::unexpected(std::move(failure));
    }
    values.token = std::move(*token);
    return ok(StartupStep::GetAccessToken,
              "issued at " + debug_escape(values.discovery->metadata.token_endpoint.value_or("?")) +
                  " (" + watch.text() + ")");
}

// The token is dropped before the result is examined, so a failed lookup discards it as well.
// Running this step again needs take_token first, or the dereference finds nothing.
Taken take_directory(Road& road) {
    RoadValues& values = road.values;
    auto url = find_stats_service(values.discovery->metadata, *values.token, *values.issuer_url,
                                  road.inputs.network);
    // The token has served its one use.
    values.token.reset();
    if (!url)
        return std::unexpected(std::move(url.error()));
    values.stats_server_url = std::move(*url);
    return ok(StartupStep::FindStatsService, std::string(kStatsClientIdentifier) + " at " +
                                                 debug_escape(*values.stats_server_url));
}

Taken take_stats_service(Road& road) {
    const Stopwatch watch;
    const std::string& url = *road.values.stats_server_url;
    auto reached = reach_stats_service(url, road.inputs.network);
    if (!reached)
        return std::unexpected(std::move(reached.error()));
    // Only the wording depends on the scheme here; the connection has already been made by
    // reach_stats_service.
    const bool tls = url.starts_with("https://");
    return link_line(StartupStep::ReachStatsService,
                     std::string(tls ? "TLS connection, certificate checked"
                                     : "connection opened (plain http, no TLS)") +
                         ", nothing sent (" + watch.text() + ")",
                     *reached);
}

// Uses nothing from the earlier steps, so the check can still list the packages when the provider
// cannot be reached.
Taken take_packages(Road& road) {
    const Stopwatch watch;
    auto inventory = list_packages(road.inputs.packages);
    if (!inventory)
        return std::unexpected(std::move(inventory.error()));
    road.values.inventory = std::move(*inventory);
    const Inventory& listed = *road.values.inventory;
    return ok(StartupStep::ListPackages, std::string(manager_name(listed.os)) + ": " +
                                             std::to_string(listed.packages.packages.size()) +
                                             " packages (" + watch.text() + ")");
}

// Has no failure path: whatever state_line finds about the folder ends up as the verdict of its
// line.
Taken take_state(Road& road) {
    return StepPassed{state_line(road.inputs.state_folder)};
}

// One wait can have two causes, and the count of failed starts decides which is announced. The
// length is start_wait either way.
StartupStage splay_stage(const RoadValues& values) {
    if (values.failed_starts > 0)
        return restart_backoff_stage(values.start_wait, values.failed_starts);
    return start_splay_stage(values.start_wait);
}
StartupStage discovering(const RoadValues& values) {
    return discovery_stage(values.config->issuer_url);
}
// Sits on the row of ReadPrivateKey and covers the token request too, whose own row has no stage.
// Reading the key has no limit, so this stage is entered only once the service is ready.
StartupStage getting_a_token(const RoadValues&) {
    return token_stage();
}
StartupStage looking_up(const RoadValues&) {
    return directory_stage();
}
StartupStage listing(const RoadValues&) {
    return listing_stage();
}
// Zero or less means no wait: take_waits then neither announces the step nor calls the listener.
std::chrono::milliseconds splay_wait_of(const RoadValues& values) {
    return values.start_wait;
}

using enum StartupStep;
constexpr auto kBoth = RoadWalk::Both;
constexpr auto kCheck = RoadWalk::Check;
// The leg decides in which call of walk_for_service a row is taken; the check ignores it and
// follows the table from top to bottom.
constexpr auto kFirst = RoadLeg::Configuration;
constexpr auto kThen = RoadLeg::Network;
// A zero limit does more than add nothing to longest_check. In walk_for_service a step with this
// limit neither triggers the waits nor makes the service ready.
constexpr std::chrono::milliseconds kNoPeer{0};

// The road. A restart back-off or any other wait before the first request
// goes in beside the start splay, as a waiting step of the first leg.
// clang-format off
constexpr RoadStep kRoad[] = {
//   step               needs                               walks   leg     limit                     stage            take                wait           settle
    {ApplyDotenv,       {},                                 kCheck, kFirst, kNoPeer,                  nullptr,         take_dotenv},
    {LoadDeviceConfig,  {},                                 kBoth,  kFirst, kNoPeer,                  nullptr,         take_identity},
    {ReadStartSplay,    {},                                 kBoth,  kFirst, kNoPeer,                  splay_stage,     take_start_splay,   splay_wait_of},
    {ParseIssuerUrl,    {LoadDeviceConfig},                 kBoth,  kThen,  kNoPeer,                  nullptr,         take_issuer},
    {DiscoverProvider,  {ParseIssuerUrl},                   kBoth,  kThen,  step_limits::discovery(), discovering,     take_discovery},
    // The key is read only once the provider is known to be there.
    {ReadPrivateKey,    {},                                 kBoth,  kThen,  kNoPeer,                  getting_a_token, take_key,           nullptr,       settle_key},
    {CompareClock,      {DiscoverProvider},                 kCheck, kThen,  kNoPeer,                  nullptr,         take_clock},
    {GetAccessToken,    {DiscoverProvider, ReadPrivateKey}, kBoth,  kThen,  step_limits::token(),     nullptr,         take_token},
    {FindStatsService,  {GetAccessToken},                   kBoth,  kThen,  step_limits::directory(), looking_up,      take_directory},
    {ReachStatsService, {FindStatsService},                 kCheck, kThen,  step_limits::connect(),   nullptr,         take_stats_service},
    {ListPackages,      {},                                 kBoth,  kThen,  step_limits::listing(),   listing,         take_packages},
    {LookAtStateFolder, {},                                 kCheck, kThen,  kNoPeer,                  nullptr,         take_state},
};
// clang-format on

bool takes(RoadWalk walks, RoadWalk walk) {
    // RoadWalk works as a set of bits: a row takes part when its walks share a bit with the walk
    // asked for.
    return (static_cast<unsigned>(walks) & static_cast<unsigned>(walk)) != 0;
}

// Service mode's stage announcements: the first is the ready one.
class Stages {
  public:
    explicit Stages(RoadListener& listener) : listener_(listener) {}
    void enter(const StartupStage& stage) {
        // The flag belongs to this object, and each call of walk_for_service makes its own, so
        // ready() goes out at most once per call.
        if (ready_) {
            listener_.stage(stage);
        } else {
            ready_ = true;
            listener_.ready(stage);
        }
    }
    bool ready() const { return ready_; }

  private:
    RoadListener& listener_;
    bool ready_ = false;
};

// Once ready, before the first request: every waiting step's wait, in the
// road's order. False when a stop was requested during one.
bool take_waits(const RoadValues& values, Stages& stages, RoadListener& listener) {
    for (const RoadStep& step : kRoad) {
        // Rows that only the check takes are left out, even if they were given a wait.
        if (!step.wait || !takes(step.walks, RoadWalk::Service))
            continue;
        const std::chrono::milliseconds wait = step.wait(values);
        if (wait <= std::chrono::milliseconds{0})
            continue;
        // The stage is called without a null test, so a row with a wait must also have a stage.
        // This call usually makes the service ready, before the listener starts waiting.
        stages.enter(step.stage(values));
        if (!listener.wait(step.step, wait))
            return false;
    }
    return true;
}

// The check makes a single pass, so it settles a step right before taking it. Contradictory key
// settings thus appear on the key's own line, and take is not reached.
Taken settle_and_take(const RoadStep& step, Road& road) {
    if (step.settle) {
        if (auto settled = step.settle(road); !settled)
            return std::unexpected(std::move(settled.error()));
    }
    return step.take(road);
}

}  // namespace

// The .env result and the working directory are not among the settings and keep their defaults
// here. take_dotenv reads them, so whoever runs the check has to fill them in for its line to be
// right.
RoadInputs road_inputs(const Settings& settings, PackageSources packages) {
    return RoadInputs{.identity = settings.identity,
                      .key_conflict = settings.key_conflict,
                      .start_splay = settings.start_splay,
                      .network = settings.network,
                      .packages = std::move(packages),
                      .state_folder = settings.state_folder,
                      .credentials_folder = settings.credentials_folder};
}

std::span<const RoadStep> road_steps() {
    return kRoad;
}

// The steps run one after another, so the limits are added up, not compared. Steps that end up
// skipped count as well, which makes this an upper figure for the limited steps; the sum is cut to
// whole seconds.
std::chrono::seconds longest_check() {
    std::chrono::milliseconds longest{0};
    for (const RoadStep& step : kRoad) {
        if (takes(step.walks, RoadWalk::Check))
            longest += step.limit;
    }
    return std::chrono::duration_cast<std::chrono::seconds>(longest);
}

// There are three outcomes: true when the leg is complete, false when a stop was requested during
// a wait, and a failure from the first step that could not settle or pass. Callers must tell false
// from an error, as a stop is not a fault.
std::expected<bool, StartupFailure> walk_for_service(Road& road, RoadLeg leg,
                                                     RoadListener& listener) {
    Stages stages(listener);
    for (const RoadStep& step : kRoad) {
        if (!takes(step.walks, RoadWalk::Service))
            continue;
        // The first leg settles every step, the second its own again (its
        // road may start there).
        if (step.settle && (leg == RoadLeg::Configuration || step.leg == leg)) {
            // In the configuration leg this reaches ReadPrivateKey although its row belongs to the
            // network leg, so a key conflict ends the start early. The network leg settles it
            // again from the same inputs.
            if (auto settled = step.settle(road); !settled)
                return std::unexpected(std::move(settled.error()));
        }
        if (step.leg != leg)
            continue;
        // The service is ready before the first step that needs a peer.
        if (leg == RoadLeg::Network && !stages.ready() && step.limit > kNoPeer &&
            !take_waits(road.values, stages, listener))
            return false;
        // Must follow the waits. With a splay of some seconds, ready() carries the splay stage and
        // discovery follows through stage(); without one, discovery's stage is itself the ready
        // one. ParseIssuerUrl comes earlier but has no limit, so it announces nothing.
        if (leg == RoadLeg::Network && step.stage && (stages.ready() || step.limit > kNoPeer))
            stages.enter(step.stage(road.values));
        listener.starting(step.step);
        auto taken = step.take(road);
        if (!taken)
            return std::unexpected(std::move(taken.error()));
        // Only these texts reach the log. The step's line is dropped here, so a slow link that
        // link_line marks as Warn is not logged by this walk.
        for (const std::string& warning : taken->warnings)
            ZELVO_LOG(Warn, kLogTarget, warning);
    }
    return true;
}

// A failure does not end this walk: it becomes a line, and later steps that do not depend on it
// still run.
void walk_for_check(Road& road, CheckReport& report,
                    const std::function<void(const CheckLine&)>& shown) {
    for (const RoadStep& step : kRoad) {
        if (!takes(step.walks, RoadWalk::Check))
            continue;
        const std::string name(step_name(step.step));
        std::vector<std::string_view> needs;
        // A row has room for more needs than it may use; the empty places are passed over.
        for (const auto& need : step.needs) {
            if (need)
                needs.push_back(step_name(*need));
        }
        CheckLine line;
        // This test comes before the step is touched, and it protects the dereferences in the step
        // functions: take_clock, for one, reads a discovery that exists only if DiscoverProvider
        // passed.
        if (auto waits_for = report.blocked_by(needs)) {
            line = CheckReport::skipped(name, *waits_for);
        } else if (auto taken = settle_and_take(step, road)) {
            line = std::move(taken->line);
        } else {
            // The check shows the one-line cause and the hint; the longer report, the network flag
            // and retry_after matter only to service mode and are left out.
            line = CheckLine{Verdict::Fail, name, taken.error().display, taken.error().hint};
        }
        // Shown as soon as the step is done, and before add, which is given the line by move.
        shown(line);
        report.add(std::move(line));
    }
}

}  // namespace zelvo_system_stats
