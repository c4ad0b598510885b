#include "cli.hpp"

#include <array>
#include <string_view>

namespace zelvo_system_stats {

namespace {

constexpr std::array<std::string_view, 3> kFeatureNames = {"specs", "performance", "packages"};

std::string invoked_name(std::span<const std::string> args) {
    if (args.empty() || args[0].empty()) {
        return kProgramName;
    }
    std::string_view path = args[0];
    auto slash = path.find_last_of('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string usage_line(const std::string& name) {
    return "Usage: " + name + " [OPTIONS]\n";
}

std::string help_text(const std::string& name) {
    return usage_line(name) +
           "\n"
           "Options:\n"
           "      --demo                 Run in demo mode - collect and display stats without "
           "submitting\n"
           "      --features <FEATURES>  Select specific features to display (specs, performance, "
           "packages)\n"
           "      --check                Check what stands between this device and its first "
           "submission, submitting nothing\n"
           "  -h, --help                 Print help\n"
           "  -V, --version              Print version\n";
}

CliExit parse_error(const std::string& name, const std::string& problem) {
    return CliExit{CliExit::Kind::InvalidArguments,
                   "error: " + problem + "\n\n" + usage_line(name) +
                       "\nFor more information, try '" + "--help'.\n"};
}

void append_split(std::vector<std::string>& out, std::string_view value) {
    std::size_t start = 0;
    while (true) {
        auto comma = value.find(',', start);
        out.emplace_back(value.substr(start, comma - start));
        if (comma == std::string_view::npos) {
            return;
        }
        start = comma + 1;
    }
}

}  // namespace

std::expected<Cli, CliExit> parse_cli(std::span<const std::string> args) {
    const std::string name = invoked_name(args);
    Cli cli;
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg == "-h" || arg == "--help") {
            return std::unexpected(CliExit{CliExit::Kind::Help, help_text(name)});
        }
        if (arg == "-V" || arg == "--version") {
            return std::unexpected(
                CliExit{CliExit::Kind::Version, std::string(kProgramName) + " " + kVersion + "\n"});
        }
        if (arg == "--demo") {
            cli.demo = true;
            continue;
        }
        if (arg == "--check") {
            cli.check = true;
            continue;
        }
        if (arg.starts_with("--check=")) {
            return std::unexpected(parse_error(name, "option '--check' takes no value, but '" +
                                                         std::string(arg.substr(8)) +
                                                         "' was given"));
        }
        if (arg.starts_with("--demo=")) {
            return std::unexpected(parse_error(name, "option '--demo' takes no value, but '" +
                                                         std::string(arg.substr(7)) +
                                                         "' was given"));
        }
        if (arg == "--features" || arg.starts_with("--features=")) {
            std::string_view value;
            if (arg == "--features") {
                // An option in the value's place means the value was left out.
                if (i + 1 >= args.size() || (args[i + 1].starts_with("-") && args[i + 1] != "-")) {
                    return std::unexpected(parse_error(
                        name, "option '--features <FEATURES>' needs a value, but none was given"));
                }
                value = args[++i];
            } else {
                value = arg.substr(11);
            }
            if (!cli.features) {
                cli.features.emplace();
            }
            append_split(*cli.features, value);
            continue;
        }
        if (arg.starts_with("-")) {
            return std::unexpected(parse_error(name, "unknown option '" + std::string(arg) + "'"));
        }
        return std::unexpected(parse_error(
            name, "unexpected argument '" + std::string(arg) + "' (the program takes none)"));
    }
    if (cli.check && cli.demo) {
        return std::unexpected(
            parse_error(name, "the option '--check' cannot be used with '--demo'"));
    }
    return cli;
}

std::set<std::string> validate_features(const std::vector<std::string>& features) {
    std::set<std::string> valid;
    for (const auto& feature : features) {
        for (auto known : kFeatureNames) {
            if (feature == known) {
                valid.insert(feature);
            }
        }
    }
    return valid;
}

std::set<std::string> all_features() {
    return {kFeatureNames.begin(), kFeatureNames.end()};
}

}  // namespace zelvo_system_stats
