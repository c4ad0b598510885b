// The command line: `--demo`, `--features <FEATURES>` (repeatable, comma
// separated), `-h`/`--help`, `-V`/`--version`. No positional arguments.
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace zelvo_system_stats {

inline constexpr const char* kProgramName = "zelvo-system-stats";
inline constexpr const char* kVersion = ZELVO_VERSION;

struct Cli {
    bool demo = false;
    // The values of every --features occurrence, split at commas, in order;
    // absent when the option was not given.
    std::optional<std::vector<std::string>> features;
};

// What the program prints and its exit status when parsing ends it: help or
// version (status 0, standard output) or a parse error (status 2, standard
// error: the problem, the usage line and a hint to use --help).
struct CliExit {
    int status = 0;
    std::string text;
    bool to_stderr = false;
};

// `args` is the whole argument vector; args[0] gives the invoked name shown
// in the usage line.
[[nodiscard]] std::expected<Cli, CliExit> parse_cli(std::span<const std::string> args);

// The known feature names among `features` ("specs", "performance",
// "packages"; exact, case-sensitive), each once. Unknown names are dropped.
std::set<std::string> validate_features(const std::vector<std::string>& features);

// All three feature names: what demo mode shows without --features.
std::set<std::string> all_features();

}  // namespace zelvo_system_stats
