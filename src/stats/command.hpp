// Running an external program without a shell and capturing its output.
//
// The program is looked up on a search path the caller gives (a PATH-style
// list of folders), started directly in the agent's working directory,
// with standard input on /dev/null. Standard output and standard error are
// both read, side by side, so a program that writes much to one of them
// never blocks on the other, until the program has ended. The child starts
// with the default action for every signal and an empty signal mask,
// whatever the agent uses itself; it holds no descriptor above 2. Its
// environment is the one the caller gives: for the listing commands, only
// the variables is_listing_variable allows.
//
// The program runs in a process group of its own, and the caller's limits
// bound what it can cost the agent:
// - a program still running when its time is up is killed with its whole
//   group, reaped, and the call fails ("apt list --installed timed out
//   after 120 s");
// - more output than the limit (both streams together) does the same
//   ("apt list --installed printed more than 64 MiB");
// - once the program has ended, a process it left behind that still holds
//   the output open is given a short grace and then killed with the group:
//   the call returns what was read, the program's own output complete.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io_error.hpp"

namespace zelvo_system_stats {

// How a program ended: its exit status, or the signal that killed it.
struct ExitStatus {
    bool signalled = false;
    int code = 0;  // the exit status (0 to 255), or the signal's number when signalled

    bool success() const { return !signalled && code == 0; }
    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// What a finished program left behind; the output as raw bytes.
struct CommandOutput {
    ExitStatus status;
    std::string out;
    std::string err;
};

// What one run may cost. The defaults are the agent's own limits.
struct CommandLimits {
    std::chrono::milliseconds time_limit = std::chrono::seconds(120);
    std::size_t output_limit = std::size_t{64} * 1024 * 1024;  // bytes, both streams
    // How long the output is still read after the program has ended.
    std::chrono::milliseconds grace_after_exit = std::chrono::milliseconds(500);
};

// The program and its arguments, space-separated ("apt list --installed").
[[nodiscard]] std::string command_text(std::string_view program,
                                       const std::vector<std::string>& args);

// Where programs are looked for when PATH is unset.
inline constexpr std::string_view kDefaultSearchPath = "/bin:/usr/bin";

// The variables a listing command gets of the agent's environment, besides
// every LC_* one: what apt, dpkg and guix need to find their files and
// speak the machine's language, and nothing else:
//   PATH, HOME           where the programs and the user's profile are
//   LANG, LANGUAGE, LC_* the language of the output and of messages
//   DPKG_ADMINDIR        dpkg's database, as the package watch reads it
//   GUIX_LOCPATH         guix's locale data: without it, guix warns on
//                        standard error that it cannot use LANG's locale
// A variable such as LD_PRELOAD, APT_CONFIG or GUILE_LOAD_PATH would choose
// code or configuration for a program that runs as root, and the proxy
// variables may hold a password in their URL; these commands need no
// network.
inline constexpr std::string_view kListingVariables[] = {
    "PATH", "HOME", "LANG", "LANGUAGE", "DPKG_ADMINDIR", "GUIX_LOCPATH"};
inline constexpr std::string_view kListingVariablePrefix = "LC_";

// Whether a listing command gets the variable `name` (kListingVariables).
[[nodiscard]] bool is_listing_variable(std::string_view name);

// The file that `program` names on `search_path`, as exec would find it: a
// name holding "/" is taken as it is; otherwise the first executable regular
// file of that name in the listed folders. Empty and relative entries are
// skipped: for a process running as root, "run whatever the working folder
// holds" is never wanted. Errors: NotFound (ENOENT) when no folder holds it,
// PermissionDenied (EACCES) when only files that may not be run do.
[[nodiscard]] std::expected<std::string, zelvo_platform::IoError> find_program(
    std::string_view program, std::string_view search_path);

// Runs `program` with `args` and waits for it, within `limits`, with
// `environment` ("NAME=value" entries; the settings give the listing
// commands') as its whole environment. Errors: the
// operating system's, unchanged, when the program cannot be found or started
// (ENOENT for a missing program) or its output cannot be collected; kind
// "TimedOut" when its time was up, "OutputTooLarge" when it printed more than
// the limit, each with a text naming the command. A program that runs and
// fails is not an error here: see `status`.
[[nodiscard]] std::expected<CommandOutput, zelvo_platform::IoError> run_command(
    std::string_view program, const std::vector<std::string>& args, std::string_view search_path,
    const std::vector<std::string>& environment, const CommandLimits& limits = {});

}  // namespace zelvo_system_stats
