// The command line, arguments split at NUL bytes: every parse ends in a
// command line or in the text of its kind; an accepted
// command line, written again in long form, parses to the same result.
#include "cli.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelvo_system_stats;
    const std::string_view text = zelvo_fuzz::as_text(data, size);

    std::vector<std::string> args = {"zelvo-system-stats"};
    std::size_t start = 0;
    while (start <= text.size() && size > 0) {
        std::size_t end = text.find('\0', start);
        if (end == std::string_view::npos)
            end = text.size();
        args.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }

    auto cli = parse_cli(args);
    if (!cli) {
        const CliExit& exit = cli.error();
        switch (exit.kind) {
            case CliExit::Kind::Help:
                FUZZ_CHECK(exit.text.starts_with("Usage: "));
                break;
            case CliExit::Kind::Version:
                FUZZ_CHECK(exit.text == "zelvo-system-stats " ZELVO_VERSION "\n");
                break;
            case CliExit::Kind::InvalidArguments:
                FUZZ_CHECK(exit.text.starts_with("error: "));
                break;
        }
        return 0;
    }

    std::vector<std::string> printed = {"zelvo-system-stats"};
    if (cli->demo)
        printed.push_back("--demo");
    if (cli->features) {
        for (const std::string& feature : *cli->features) {
            FUZZ_CHECK(feature.find(',') == std::string::npos);
            printed.push_back("--features=" + feature);
        }
    }
    auto again = parse_cli(printed);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->demo == cli->demo);
    // A --features given with no value left has no name to write again.
    if (!cli->features || !cli->features->empty())
        FUZZ_CHECK(again->features == cli->features);

    for (const std::string& name :
         validate_features(cli->features.value_or(std::vector<std::string>{})))
        FUZZ_CHECK(all_features().contains(name));
    return 0;
}
