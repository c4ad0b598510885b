// The optional `.env` file: found in the working directory or the nearest
// folder above it, applied to the process environment before either mode
// starts. A variable the environment already holds keeps its value. A
// missing, unreadable or malformed file is passed over without a word, and
// loading stops at the first line that cannot be parsed (the lines before
// it stay applied).
//
// The agent runs as root, so the file must be one only root or the agent's
// own user can have written: a regular file owned by root or by the
// effective user and writable by neither group nor others, as the opened
// file shows itself. Any other entry named ".env" is ignored whole, with one
// line on standard error ("ignoring /tmp/x/.env: writable by others"), and
// the search ends there all the same: a folder above is not tried.
//
// At most 64 KiB of the file is read; a line beyond that, or a value that
// references would make longer than 64 KiB, ends loading as a line that
// cannot be parsed does.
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

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/environment.hpp"

namespace zelvo_system_stats {

// The most of the file that is read, and the longest value a line may give.
inline constexpr std::size_t kDotenvLimit = 64 * 1024;

// The first entry named ".env", of whatever kind, in `start` or a folder
// above it. Nothing when there is none, or when a lookup fails otherwise
// than with "not found".
std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start);

// Applies the assignments of `content` to `env` in order, up to the first
// line that cannot be parsed. A variable counts as set, and keeps its value,
// only when `env` holds it as valid UTF-8 text; references read the same
// way. Returns false when it stopped early at such a line.
bool apply_dotenv_text(std::string_view content, const zelvo_platform::Environment& env);

// Finds the `.env` file from `start` and applies it to `env` when it is safe
// to. Gives the line to write on standard error (without a line break) when
// a file was found and ignored.
std::optional<std::string> load_dotenv(const std::filesystem::path& start,
                                       const zelvo_platform::Environment& env);

// What apply_dotenv did with the `.env` file it found: applied it (up to
// its first line that cannot be parsed), or ignored it for the reason in the
// line it wrote. Neither when none was found.
struct DotenvUse {
    std::optional<std::filesystem::path> applied;
    std::optional<std::string> ignored;
};

// The same from the working directory on the process environment, writing
// the line, if any, on standard error.
DotenvUse apply_dotenv();

}  // namespace zelvo_system_stats
