// Running an external program without a shell and capturing its output.
//
// The program is looked up on a search path the caller gives (a PATH-style
// list of folders), started directly with the agent's own environment and
// working directory, with standard input on /dev/null. Standard output and
// standard error are both read in full, side by side, so a program that
// writes much to one of them never blocks on the other; then the call waits
// for the program to end. The child starts with the default action for
// SIGPIPE and an empty signal mask, whatever the agent uses itself.
#pragma once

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

// The PATH of the agent's environment, or "/bin:/usr/bin" when PATH is unset.
[[nodiscard]] std::string environment_search_path();

// The file that `program` names on `search_path`, as exec would find it: a
// name holding "/" is taken as it is; otherwise the first executable regular
// file of that name in the listed folders (an empty entry is the working
// folder). Errors: NotFound (ENOENT) when no folder holds it,
// PermissionDenied (EACCES) when only files that may not be run do.
[[nodiscard]] std::expected<std::string, zelvo_platform::IoError> find_program(
    std::string_view program, std::string_view search_path);

// Runs `program` with `args` and waits for it. The only errors are the
// operating system's, unchanged: the program cannot be found or started
// (ENOENT for a missing program), or its output cannot be collected. A
// program that runs and fails is not an error here: see `status`.
[[nodiscard]] std::expected<CommandOutput, zelvo_platform::IoError> run_command(
    std::string_view program, const std::vector<std::string>& args, std::string_view search_path);

}  // namespace zelvo_system_stats
