// `.env` text applied to an environment held in a map: a variable that was
// already set keeps its value, and the variables the text set, written
// again as double-quoted assignments, are all accepted and give the same
// values.
#include <map>

#include "dotenv.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using Variables = std::map<std::string, std::string>;

zelvo_system_stats::Environment map_environment(Variables& variables) {
    return {
        [&variables](const std::string& name) -> std::optional<std::string> {
            auto it = variables.find(name);
            if (it == variables.end())
                return std::nullopt;
            return it->second;
        },
        [&variables](const std::string& name, const std::string& value) {
            variables[name] = value;
        },
    };
}

// NAME="value" with every character that means something inside double
// quotes escaped.
std::string double_quoted_assignment(const std::string& name, const std::string& value) {
    std::string line = name + "=\"";
    for (char c : value) {
        switch (c) {
            case '\\':
                line += "\\\\";
                break;
            case '"':
                line += "\\\"";
                break;
            case '$':
                line += "\\$";
                break;
            case '\n':
                line += "\\n";
                break;
            case '\r':
                line += "\\r";
                break;
            case '\t':
                line += "\\t";
                break;
            default:
                line += c;
        }
    }
    return line + "\"\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using zelvo_system_stats::apply_dotenv_text;
    const std::string_view text = zelvo_fuzz::as_text(data, size);

    // Seeds assign PRESET and HOME, which the environment already holds.
    Variables variables = {{"PRESET", "kept"}, {"HOME", "/root"}};
    apply_dotenv_text(text, map_environment(variables));
    FUZZ_CHECK(variables.at("PRESET") == "kept");
    FUZZ_CHECK(variables.at("HOME") == "/root");

    variables.erase("PRESET");
    variables.erase("HOME");
    std::string printed;
    for (const auto& [name, value] : variables)
        printed += double_quoted_assignment(name, value);
    Variables again;
    FUZZ_CHECK(apply_dotenv_text(printed, map_environment(again)));
    FUZZ_CHECK(again == variables);
    return 0;
}
