// The optional `.env` file: found in the working directory or the nearest
// folder above it, applied to the process environment before either mode
// starts. A variable the environment already holds keeps its value. A
// missing, unreadable or malformed file is passed over without a word, and
// loading stops at the first line that cannot be parsed (the lines before
// it stay applied).
//
// The agent may run as root (started by hand or by a unit of the operator's;
// the packaged unit runs it as a dynamic user), so the file must be one only
// root or the agent's own user can have written: a regular file, opened without following a
// symbolic link, owned by root or by the effective user and writable by
// neither group nor others, in a folder that is owned by root or by that
// user and writable by neither group nor others either (whoever may write
// the folder can put any file there, a link to root's own text included).
// An entry named ".env" that is a symbolic link, a folder or anything else
// but a regular file is passed over, and the folder above is tried. A
// regular file that fails a check is ignored whole, with one line on
// standard error ("ignoring /tmp/x/.env: writable by others", "ignoring
// /home/a/.env: folder writable by group"), and the search ends there all
// the same: a folder above is not tried.
//
// Only the variables the agent reads are set from the file
// (kDotenvVariables); a line naming any other variable is read, may serve
// later lines' references, and sets nothing. A name such as LD_PRELOAD or
// OPENSSL_CONF would otherwise make a file's writer the author of code that
// may run as root.
//
// At most 64 KiB of the file is read; a line beyond that, or a value that
// references would make longer than 64 KiB, ends loading as a line that
// cannot be parsed does. What the file holds once references are expanded
// (each name's last value, whatever the name, and the value it sets a name
// to when a later line gives that name another) may come to 64 KiB as
// well: a file past that is refused whole, with one line on standard error,
// as a file others may write is.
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
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/environment.hpp"

namespace zelvo_system_stats {

// The most of the file that is read, and the longest value a line may give.
inline constexpr std::size_t kDotenvLimit = 64 * 1024;

// Every variable a `.env` file may set, and nothing else: the ones this
// program, its HTTP client and its trust store read. A name added here is
// added to the manual page's list too (ENVIRONMENT; a test checks it).
// Exact names: the proxy variables in both letter cases, as the HTTP client
// reads them.
inline constexpr std::string_view kDotenvVariables[] = {
    // The identity file and the device key.
    "DEVICE_CONFIG_PATH",
    "PRIVATE_KEY_PATH",
    // A key held by the TPM. How the TPM is reached (TPM2OPENSSL_TCTI) is not
    // here: it names a library for the TPM stack to load, and its "cmd" kind
    // runs a command, so it comes from the environment or the unit alone.
    "PRIVATE_KEY_URI",
    // Logging and the start splay.
    "ZELVO_LOG",
    "ZELVO_START_SPLAY",
    "TERM",
    "NO_COLOR",
    // The HTTP client's proxies.
    "HTTPS_PROXY",
    "https_proxy",
    "HTTP_PROXY",
    "http_proxy",
    "ALL_PROXY",
    "all_proxy",
    "NO_PROXY",
    "no_proxy",
    // Trusted CA certificates.
    "SSL_CERT_FILE",
    "SSL_CERT_DIR",
};

// True for a name of kDotenvVariables.
[[nodiscard]] bool is_dotenv_variable(std::string_view name);

// Decides whether an assignment of the file sets its variable.
using DotenvFilter = std::function<bool(std::string_view name)>;

// The first regular file named ".env", in `start` or a folder above
// it; symbolic links and other entries of that name are passed over.
// Nothing when there is none, or when a lookup fails otherwise than with
// "not found".
std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start);

// How much of a file was applied: all of it, or the lines before the first
// one that cannot be parsed.
enum class DotenvEnd { Whole, StoppedAtLine };

// A file whose values come to more than kDotenvLimit once references are
// expanded; none of it is applied.
struct DotenvTooLarge {
    // "its values come to more than 64 KiB once references are expanded"
    std::string display() const;
    // "DotenvTooLarge { limit: 65536 }"
    std::string diagnostic() const;
};

// Applies the assignments of `content` whose names `applies` takes to
// `env` in order, up to the first line that cannot be parsed. A variable
// counts as set, and keeps its value, only when `env` holds it as valid
// UTF-8 text; references read the same way, then the file's earlier lines
// (applied or not). Applies nothing to a file that holds too much.
std::expected<DotenvEnd, DotenvTooLarge> apply_dotenv_assignments(
    std::string_view content, const zelvo_platform::Environment& env,
    const DotenvFilter& applies = is_dotenv_variable);

// The same, true only when the whole file was applied.
bool apply_dotenv_text(std::string_view content, const zelvo_platform::Environment& env,
                       const DotenvFilter& applies = is_dotenv_variable);

// What was done with the `.env` file found: applied (up to its first line
// that cannot be parsed), or ignored, with the line to write on standard
// error (without a line break). Neither when none was found, or it could not
// be read.
struct DotenvUse {
    std::optional<std::filesystem::path> applied;
    std::optional<std::string> ignored;
    // What to do about an ignored file, in one line.
    std::string mend = {};
};

// Finds the `.env` file from `start` and applies it to `env` when it is safe
// to.
DotenvUse load_dotenv(const std::filesystem::path& start, const zelvo_platform::Environment& env,
                      const DotenvFilter& applies = is_dotenv_variable);

// The same from the working directory on the process environment, writing
// the line, if any, on standard error.
DotenvUse apply_dotenv();

}  // namespace zelvo_system_stats
