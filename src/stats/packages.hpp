// Operating-system detection and the installed-package inventory.
//
// A machine with the Debian marker file uses apt; otherwise `guix --version`
// decides between GNU Guix and an unknown system, whose inventory is empty.
// Every call runs its commands afresh (see command.hpp for how) and keeps
// nothing. Output is decoded as UTF-8, each invalid sequence becoming U+FFFD.
//
// A command that cannot be started fails with the operating system's error,
// unchanged (ENOENT, "No such file or directory", for a missing program); one
// that runs past its time or prints more than its limit fails with the
// runner's error naming it ("apt list --installed timed out after 120 s"). A
// command that exits with a non-zero status or dies by a signal fails too:
// its output is not trusted as an inventory, since a failed listing read as
// an empty one would report every package as removed.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/io_error.hpp"
#include "platform/record_text.hpp"
#include "records.hpp"
#include "stats/command.hpp"

namespace zelvo_system_stats {

// Whose presence makes a machine a Debian one.
inline constexpr const char* kDebianMarker = "/etc/debian_version";

// Where the inventory looks: the Debian marker file and the search path on
// which `apt` and `guix` are found (default: the PATH of the environment),
// and the limits of each listing command.
struct PackageSources {
    std::filesystem::path debian_marker = kDebianMarker;
    // Where the listing commands are found (the agent passes its PATH).
    std::string search_path = std::string(kDefaultSearchPath);
    // The listing commands' whole environment, "NAME=value" entries: the
    // agent passes listing_environment of its settings. Empty: none.
    std::vector<std::string> environment = {};
    CommandLimits limits = {};
};

// A command that ran and failed.
struct CommandFailure {
    std::string command;  // program and arguments, space-separated ("apt list --installed")
    ExitStatus status;
    // The last non-empty line of its standard error, trimmed, at most 200
    // characters; empty when it wrote none.
    std::string stderr_line;
};

// The error of the package inventory: the operating system's error for a
// program that could not be started or read, or the runner's for one that
// ran past its limits (shown exactly as the IoError shows itself), or a
// command that failed.
//
// Display text:    No such file or directory (os error 2)
//                  apt list --installed timed out after 120 s
//                  apt list --installed exited with status 100: E: Could not open lock file
//                  guix package --list-installed was killed by signal 9 (SIGKILL)
// Diagnostic form: Os { code: 2, kind: NotFound, message: "No such file or directory" }
//                  Custom { kind: TimedOut, error: "apt list --installed timed out after 120 s" }
//                  CommandFailed { command: "apt list --installed", exit_status: 100,
//                                  stderr: "E: ..." }   (signal: 9 in place of exit_status)
class PackageError : public zelvo_platform::RecordDiagnostic<PackageError> {
  public:
    PackageError(zelvo_platform::IoError error) : cause_(std::move(error)) {}
    PackageError(CommandFailure failure) : cause_(std::move(failure)) {}

    // nullptr when the error is of the other kind.
    const zelvo_platform::IoError* io_error() const {
        return std::get_if<zelvo_platform::IoError>(&cause_);
    }
    const CommandFailure* command_failure() const { return std::get_if<CommandFailure>(&cause_); }

    std::string display() const;
    // The diagnostic form; demo mode shows it as multi-line record text.
    zelvo_platform::Record to_record() const;

  private:
    std::variant<zelvo_platform::IoError, CommandFailure> cause_;
};

// The operating-system type, which decides the package manager.
enum class OsType { Debian, Guix, Unknown };

// "apt", "guix" or "none": the package manager that lists a system of type
// `os`.
[[nodiscard]] std::string_view manager_name(OsType os);

// Whether the machine is a Debian one: `debian_marker` exists (links
// followed; a path that cannot be examined counts as absent). The inventory
// and the package watch both decide by it.
[[nodiscard]] bool has_debian_marker(const std::filesystem::path& debian_marker);

// The last line of `err` that is not blank, trimmed and cut to 200
// characters (whole UTF-8 characters); empty when there is none.
[[nodiscard]] std::string last_stderr_line(std::string_view err);

// Output is split into lines at line feeds, a carriage return directly
// before a line feed going with it (other carriage returns stay).

// Packages from the decoded output of `apt list --installed`: the first line
// (apt's header) is dropped; every other line with at least two fields
// (separated by runs of white space) gives the name (first field up to its
// first "/"), the version (second field) and "/var/lib/dpkg".
[[nodiscard]] SystemPackages parse_apt_list(std::string_view text);

// Packages from the decoded output of `guix package --list-installed`: each
// line with at least four tab-separated fields gives the name (first field),
// the version (second field up to its first "-") and the store location
// (fourth field), each trimmed. Other lines are dropped.
[[nodiscard]] SystemPackages parse_guix_list(std::string_view text);

// Debian when has_debian_marker, without running anything; otherwise Guix
// when `guix --version` prints "GNU Guix", else Unknown.
[[nodiscard]] std::expected<OsType, PackageError> get_os_type(const PackageSources& sources = {});

// The inventory from `apt list --installed`.
[[nodiscard]] std::expected<SystemPackages, PackageError> get_apt_packages(
    const PackageSources& sources = {});

// The inventory from `guix package --list-installed`.
[[nodiscard]] std::expected<SystemPackages, PackageError> get_guix_packages(
    const PackageSources& sources = {});

// The inventory of a system of type `os`: apt's on Debian, guix's on Guix,
// empty on an unknown system.
[[nodiscard]] std::expected<SystemPackages, PackageError> get_packages_of(
    OsType os, const PackageSources& sources = {});

// The machine's inventory: get_packages_of its OS type. Errors of detection and listing come back
// unchanged.
[[nodiscard]] std::expected<SystemPackages, PackageError> get_installed_packages(
    const PackageSources& sources = {});

}  // namespace zelvo_system_stats
