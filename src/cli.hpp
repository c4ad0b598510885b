// The command line: `--demo`, `--features <FEATURES>` (repeatable, comma
// separated), `--check`, `-h`/`--help`, `-V`/`--version`. No positional
// arguments; `--check` and `--demo` exclude each other.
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
    // Walk the road to a first submission with the service's settings and
    // report each step, submitting nothing.
    bool check = false;
    // The values of every --features occurrence, split at commas, in order;
    // absent when the option was not given.
    std::optional<std::vector<std::string>> features;
};

// Why parsing ends the program, and the text it prints: the help screen, the
// version line, or a parse error (the problem, the usage line and a hint to
// use --help). Where the text goes and the exit status are main's.
struct CliExit {
    enum class Kind { Help, Version, InvalidArguments };
    Kind kind = Kind::Help;
    std::string text;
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
