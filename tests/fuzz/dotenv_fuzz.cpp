// `.env` text applied to an environment held in a map: a variable that was
// already set keeps its value, and the variables the text set, written
// again as double-quoted assignments, are all accepted and give the same
// values. The syntax is read for any name; applied as the program applies
// it, the text sets no variable outside kDotenvVariables.
#include "dotenv.hpp"
#include "platform/environment.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using zelvo_platform::Environment;
using Variables = Environment::Variables;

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
    const auto any_name = [](std::string_view) { return true; };

    const Environment program = Environment::from_map({});
    apply_dotenv_text(text, program);
    for (const auto& [name, value] : program.variables())
        FUZZ_CHECK(zelvo_system_stats::is_dotenv_variable(name));

    // Seeds assign PRESET and HOME, which the environment already holds.
    const Environment env = Environment::from_map({{"PRESET", "kept"}, {"HOME", "/root"}});
    apply_dotenv_text(text, env, any_name);
    Variables variables = env.variables();
    FUZZ_CHECK(variables.at("PRESET") == "kept");
    FUZZ_CHECK(variables.at("HOME") == "/root");

    variables.erase("PRESET");
    variables.erase("HOME");
    std::string printed;
    for (const auto& [name, value] : variables)
        printed += double_quoted_assignment(name, value);
    const Environment again = Environment::from_map({});
    FUZZ_CHECK(apply_dotenv_text(printed, again, any_name));
    FUZZ_CHECK(again.variables() == variables);
    return 0;
}
