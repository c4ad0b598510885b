// The program's entry: parse the command line, apply the .env file, then run
// demo mode or service mode. This is the only place that ends the process.
//
// Exit statuses: 0 help, version or demo; 1 the issuer URL does not parse or
// provider discovery fails; 2 invalid command line; 101 any other start-up
// failure (fatal report on standard error). Service mode never exits by itself.
#include <malloc.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli.hpp"
#include "config.hpp"
#include "demo.hpp"
#include "dotenv.hpp"
#include "log_level.hpp"
#include "platform/log.hpp"
#include "service.hpp"

namespace {

using namespace zelvo_system_stats;

// Writes a start-up failure's one-line report to standard error and gives
// back the exit status to end with.
int report_failure(const std::string& report, int status) {
    std::fputs((report + "\n").c_str(), stderr);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // One malloc arena for the whole process: the agent's threads allocate
    // little and seldom, and an arena per thread keeps pages of its own
    // resident for the life of the process.
    mallopt(M_ARENA_MAX, 1);
    zelvo_platform::log::thread_number();  // the main thread is number 1

    std::vector<std::string> args(argv, argv + argc);
    auto cli = parse_cli(args);
    if (!cli) {
        std::fputs(cli.error().text.c_str(), cli.error().to_stderr ? stderr : stdout);
        return cli.error().status;
    }

    apply_dotenv();

    if (cli->demo) {
        run_demo(cli->features ? validate_features(*cli->features) : all_features());
        return 0;
    }

    auto config = get_config();
    if (!config) {
        return report_failure("Failed to load device config: " + config.error().diagnostic() +
                                  " (device identity file: " + config_paths().device_config_path +
                                  ")",
                              101);
    }
    zelvo_platform::log::install(
        {loglevel_from_env(), zelvo_platform::log::colour_allowed_by_env()});

    StartupFailure failure = run_service(*config);
    return report_failure(failure.report, failure.status);
}
