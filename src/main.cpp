// The program's entry: parse the command line, apply the .env file, read the
// settings, then run demo mode, the check (--check) or service mode. This is
// the only place that ends the process, and the table below the only place
// that knows its exit statuses.
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "cli.hpp"
#include "config.hpp"
#include "demo.hpp"
#include "dotenv.hpp"
#include "log_target.hpp"
#include "platform/log.hpp"
#include "platform/monotonic_clock.hpp"
#include "platform/service_manager.hpp"
#include "release_match.hpp"
#include "service.hpp"
#include "service_watch.hpp"
#include "settings.hpp"
#include "start_splay.hpp"
#include "startup_road.hpp"
#include "zelvo_oidc/tpm_key.hpp"

namespace {

using namespace zelvo_system_stats;

// Help, version, a finished demo and a check without a failed step.
constexpr int kStatusSuccess = 0;
// The issuer URL does not parse, or provider discovery fails; a check with
// a failed step.
constexpr int kStatusError = 1;
// An invalid command line.
constexpr int kStatusUsage = 2;
// Any other start-up failure: a fatal report. Service mode that got past
// start-up never ends by itself.
constexpr int kStatusFatal = 101;

// How the program ends on a command line that ends it, or on a failed
// start-up step: its status, the stream its text goes to and what leads
// that text.
struct Ending {
    int status;
    std::FILE* stream;
    std::string_view lead = "";
};

Ending ending_of(CliExit::Kind kind) {
    switch (kind) {
        case CliExit::Kind::Help:
        case CliExit::Kind::Version:
            return {kStatusSuccess, stdout};
        case CliExit::Kind::InvalidArguments:
            return {kStatusUsage, stderr};
    }
    return {kStatusUsage, stderr};
}

Ending ending_of(std::optional<StartupStep> step) {
    if (!step)  // an exception ended service mode
        return {kStatusFatal, stderr};
    switch (*step) {
        case StartupStep::ParseIssuerUrl:
        case StartupStep::DiscoverProvider:
            return {kStatusError, stderr, "Error: "};
        case StartupStep::ApplyDotenv:
        case StartupStep::LoadDeviceConfig:
        case StartupStep::ReadStartSplay:
        case StartupStep::ReadPrivateKey:
        case StartupStep::GetAccessToken:
        case StartupStep::FindStatsService:
        case StartupStep::ReachStatsService:
        case StartupStep::CompareClock:
        case StartupStep::ListPackages:
        case StartupStep::LookAtStateFolder:
            return {kStatusFatal, stderr};
    }
    return {kStatusFatal, stderr};
}

// Writes what ends the program and gives back its exit status.
int end_with(const Ending& ending, const std::string& text) {
    std::fputs((std::string(ending.lead) + text).c_str(), ending.stream);
    return ending.status;
}

// `journal_stream`: JOURNAL_STREAM, whether standard error is the journal.
int end_with(const StartupFailure& failure, const std::optional<std::string>& journal_stream) {
    const Ending ending = ending_of(failure.step);
    const std::string text = std::string(ending.lead) + failure.report + "\n";
    if (zelvo_platform::service_manager::is_journal_stream(journal_stream, STDERR_FILENO)) {
        // An error entry there like the error lines: each of its lines
        // starts with the error priority.
        return end_with(
            Ending{ending.status, ending.stream},
            zelvo_platform::log::journal_lines(zelvo_platform::log::Level::Error, text));
    }
    return end_with(ending, failure.report + "\n");
}

// The settings that hold for the whole process, made before anything runs.
void set_up_process() {
    // One malloc arena for the whole process: the agent's threads allocate
    // little and seldom, and an arena per thread keeps pages of its own
    // resident for the life of the process.
    mallopt(M_ARENA_MAX, 1);
    // A write to a pipe whose reader has gone, or to a connection the peer
    // closed, fails with EPIPE instead of ending the program: demo mode then
    // stops printing, and an HTTP request fails like any transport error.
    // Started commands get the default action back.
    ::signal(SIGPIPE, SIG_IGN);
    // Started with SIGCHLD ignored, the kernel would reap the listing
    // commands itself and every wait for them would fail.
    ::signal(SIGCHLD, SIG_DFL);
    // The process holds the device key: no core dump of it, and no other
    // process of the same user may read its memory.
    ::prctl(PR_SET_DUMPABLE, 0);
    zelvo_platform::log::thread_number();  // the main thread is number 1
}

// The TPM provider and its software stack read their settings from the
// process's environment only: set from the settings while the process has
// one thread. The stack's own messages only for debugging.
void settle_tpm_environment(const Settings& settings) {
    const bool stack_messages = settings.log_level == zelvo_platform::log::LevelFilter::Debug;
    for (const auto& variable : zelvo_oidc::tpm_environment(settings.tpm_tcti, stack_messages)) {
        ::setenv(variable.name.c_str(), variable.value.c_str(), variable.replace ? 1 : 0);
    }
    zelvo_oidc::use_tpm_through(settings.tpm_tcti);
}

// The service manager's settings are for this process: the package listing's
// commands do not inherit them.
void keep_service_manager_to_ourselves() {
    for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) {
        ::unsetenv(name);
    }
}

// The first leg of service mode's road waits on nothing and shows no stage.
RoadListener& no_listener() {
    class Silent final : public RoadListener {
      public:
        void ready(const StartupStage&) override {}
        void stage(const StartupStage&) override {}
        bool wait(StartupStep, std::chrono::milliseconds) override { return true; }
    };
    static Silent listener;
    return listener;
}

// A uniformly random 64-bit number, for the waits' jitter.
std::uint64_t random_number() {
    return std::random_device{}() * 0x100000000ULL ^ std::random_device{}();
}

// The start splay's wait, drawn now; service mode waits it once the agent
// is ready, before its first request.
std::chrono::milliseconds start_wait(std::chrono::seconds splay) {
    if (splay <= std::chrono::seconds{0})
        return std::chrono::milliseconds{0};
    return splay_wait(splay, random_number());
}

// What service mode runs with, from the settings.
ServiceSources service_sources(const Settings& settings, const PackageSources& packages) {
    ServiceSources sources;
    sources.packages = packages;
    sources.package_watch = settings.package_watch;
    sources.state_folder = settings.state_folder;
    sources.network = settings.network;
    sources.restart_backoff = RestartBackoff({.state_folder = settings.state_folder,
                                              .wall_clock = zelvo_platform::utc_now,
                                              .random = random_number});
    sources.key_conflict = settings.key_conflict;
    sources.credentials_folder = settings.credentials_folder;
    return sources;
}

}  // namespace

int main(int argc, char** argv) {
    set_up_process();

    std::vector<std::string> args(argv, argv + argc);
    auto cli = parse_cli(args);
    if (!cli) {
        return end_with(ending_of(cli.error().kind), cli.error().text);
    }

    DotenvUse dotenv = apply_dotenv();
    // Every setting, read once, now that the .env file has been applied.
    const Settings settings = read_settings(zelvo_platform::Environment::process());
    settle_tpm_environment(settings);

    const PackageSources packages{.search_path = settings.search_path,
                                  .environment = settings.listing_environment};
    if (cli->demo) {
        run_demo(cli->features ? validate_features(*cli->features) : all_features(), packages);
        return kStatusSuccess;
    }
    if (cli->check) {
        std::error_code no_folder;
        const CheckSettings check{std::move(dotenv), std::filesystem::current_path(no_folder),
                                  settings, packages};
        return run_check(check, stdout, check_colour(stdout, settings.no_color)) ? kStatusSuccess
                                                                                 : kStatusError;
    }

    // Service mode's own configuration, the first leg of its road: the
    // identity file and the settings, before anything is set up.
    const RoadInputs inputs = road_inputs(settings, packages);
    Road road{inputs};
    if (auto configured = walk_for_service(road, RoadLeg::Configuration, no_listener());
        !configured) {
        return end_with(configured.error(), settings.journal_stream);
    }
    namespace service_manager = zelvo_platform::service_manager;
    const auto& journal = settings.journal_stream;
    zelvo_platform::log::install({settings.log_level, settings.log_colour,
                                  service_manager::is_journal_stream(journal, STDOUT_FILENO),
                                  service_manager::is_journal_stream(journal, STDERR_FILENO)});

    // A device moved to the next Debian release keeps the previous release's
    // build until its apt source names the new release: said once a start.
    if (auto mismatch =
            release_warning(built_for_release(), releases_with_builds(), kOsReleasePath)) {
        ZELVO_LOG(Warn, kLogTarget, *mismatch);
    }

    const auto notifier =
        service_manager::Notifier::from_settings(settings.service_manager, ::getpid());
    keep_service_manager_to_ourselves();
    const zelvo_platform::SteadyClock clock;
    std::optional<ServiceWatch> watch;
    if (notifier.active()) {
        watch.emplace(notifier, clock);
    }

    const ServiceSources sources = service_sources(settings, packages);
    // Nothing requests a stop: service mode returns only when start-up
    // failed, and otherwise runs until the process is killed.
    auto service = run_service(
        *road.values.config, sources, clock, start_wait(road.values.splay), std::stop_token{},
        watch ? static_cast<ServiceProgress&>(*watch) : ServiceProgress::none());
    return service ? kStatusSuccess : end_with(service.error(), settings.journal_stream);
}
