// The optional `.env` file: found in the working directory or the nearest
// folder above it, applied to the process environment before either mode
// starts. A variable the environment already holds keeps its value. Nothing
// is ever reported: a missing, unreadable or malformed file is passed over,
// and loading stops at the first line that cannot be parsed (the lines
// before it stay applied).
//
// Syntax, one assignment per line:
//   # comment                    blank lines and comment lines are skipped
//   NAME=value                   unquoted: trimmed, ends at " #"
//   export NAME=value            "export " may precede the name
//   NAME='literal $text'         single quotes: taken as written, may span lines
//   NAME="line\nnext ${OTHER}"   double quotes: \n \r \t \" \\ \$ \' escapes, may span lines
//   $NAME and ${NAME} in unquoted and double-quoted values are replaced by
//   the variable's value (environment first, then earlier lines, else empty).
// A byte-order mark at the start of the file is ignored.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo_system_stats {

// Where the environment is read and written (the process environment in
// the program, a map in tests).
struct Environment {
    std::function<std::optional<std::string>(const std::string& name)> get;
    std::function<void(const std::string& name, const std::string& value)> set;
};

// The process environment. `get` yields nothing for a variable whose value
// is not valid UTF-8 text.
Environment process_environment();

// The first regular file named ".env" in `start` or a folder above it.
std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start);

// Applies the assignments of `content` in order, up to the first line that
// cannot be parsed. Returns false when it stopped early at such a line.
bool apply_dotenv_text(std::string_view content, const Environment& env);

// Finds the `.env` file from the working directory and applies it.
void apply_dotenv();

}  // namespace zelvo_system_stats
