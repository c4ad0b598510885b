// The program's entry: parse the command line, apply the .env file, then run
// demo mode or service mode. This is the only place that ends the process,
// and the table below the only place that knows its exit statuses.
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"
#include "config.hpp"
#include "demo.hpp"
#include "dotenv.hpp"
#include "log_level.hpp"
#include "platform/log.hpp"
#include "platform/monotonic_clock.hpp"
#include "service.hpp"

namespace {

using namespace zelvo_system_stats;

// Help, version and a finished demo.
constexpr int kStatusSuccess = 0;
// The issuer URL does not parse, or provider discovery fails.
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

Ending ending_of(StartupStep step) {
    switch (step) {
        case StartupStep::ParseIssuerUrl:
        case StartupStep::DiscoverProvider:
            return {kStatusError, stderr, "Error: "};
        case StartupStep::LoadDeviceConfig:
        case StartupStep::ReadPrivateKey:
        case StartupStep::GetAccessToken:
        case StartupStep::FindStatsService:
        case StartupStep::ListPackages:
        case StartupStep::RunService:
            return {kStatusFatal, stderr};
    }
    return {kStatusFatal, stderr};
}

// Writes what ends the program and gives back its exit status.
int end_with(const Ending& ending, const std::string& text) {
    std::fputs((std::string(ending.lead) + text).c_str(), ending.stream);
    return ending.status;
}

int end_with(const StartupFailure& failure) {
    return end_with(ending_of(failure.step), failure.report + "\n");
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

}  // namespace

int main(int argc, char** argv) {
    set_up_process();

    std::vector<std::string> args(argv, argv + argc);
    auto cli = parse_cli(args);
    if (!cli) {
        return end_with(ending_of(cli.error().kind), cli.error().text);
    }

    apply_dotenv();

    if (cli->demo) {
        run_demo(cli->features ? validate_features(*cli->features) : all_features());
        return kStatusSuccess;
    }

    auto config = get_config();
    if (!config) {
        return end_with(StartupFailure{
            StartupStep::LoadDeviceConfig,
            "Failed to load device config: " + config.error().diagnostic() +
                " (device identity file: " + config_paths().device_config_path + ")"});
    }
    zelvo_platform::log::install(
        {loglevel_from_env(), zelvo_platform::log::colour_allowed_by_env()});

    // Nothing requests a stop: service mode returns only when start-up
    // failed, and otherwise runs until the process is killed.
    const zelvo_platform::SteadyClock clock;
    auto service = run_service(*config, ServiceSources{}, clock, std::stop_token{});
    return service ? kStatusSuccess : end_with(service.error());
}
