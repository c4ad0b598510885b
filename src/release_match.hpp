// The Debian release the agent was built for, against the device's own.
//
// A device upgraded in place to the next Debian release keeps its apt
// source as it was ("Suites: bookworm"): the previous release's build keeps
// running (on 64-bit devices through the new libraries' compatible names),
// and apt finds nothing newer to install, so the agent's updates stop
// without a word. The agent therefore says so, once at start-up (a WARN)
// and in the check, with the line of the source to change.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/io_error.hpp"
#include "platform/record_text.hpp"

namespace zelvo_system_stats {

// Where a device names its release.
inline constexpr std::string_view kOsReleasePath = "/etc/os-release";
// The apt source the device's set-up writes for the agent's repository.
inline constexpr std::string_view kAptSourcePath =
    "/etc/apt/sources.list.d/zelvo-system-stats.sources";

// The codename of the Debian release this build is for ("bookworm",
// "trixie"), as the build was given it; empty for a build that names none.
[[nodiscard]] std::string_view built_for_release();

// The codenames of every release the agent's packages are built for, as
// packaging/suites named them when this build was made, separated by
// spaces: "bookworm trixie".
[[nodiscard]] std::string_view releases_with_builds();

// Why the device's release cannot be told.
class ReleaseError : public zelvo_platform::RecordDiagnostic<ReleaseError> {
  public:
    // The file cannot be read.
    struct Unreadable {
        std::string path;
        zelvo_platform::IoError error;
    };
    // The file holds no VERSION_CODENAME, or one that is no codename.
    struct NoCodename {
        std::string path;
    };

    explicit ReleaseError(std::variant<Unreadable, NoCodename> cause) : cause_(std::move(cause)) {}

    // "cannot read /etc/os-release: No such file or directory (os error 2)",
    // "/etc/os-release names no VERSION_CODENAME"
    std::string display() const;
    // Unreadable { path: "/etc/os-release", error: Os { ... } },
    // NoCodename { path: "/etc/os-release" }
    zelvo_platform::Record to_record() const;

  private:
    std::variant<Unreadable, NoCodename> cause_;
};

// VERSION_CODENAME's value in the text of an os-release file (shell-like
// NAME=value lines, the value optionally in single or double quotes; the
// last assignment counts). Nothing when there is none, or when it is not a
// codename: lower-case letters and digits only.
[[nodiscard]] std::optional<std::string> os_release_codename(std::string_view text);

// The build's release and the device's.
struct ReleaseComparison {
    std::string built_for;
    std::string device;
    // Whether the agent's packages are built for the device's release: only
    // then does the device have a build of its own to change to (a device
    // of another distribution that installs a Debian build has none).
    bool device_has_build = false;

    [[nodiscard]] bool matches() const { return built_for == device; }
};

// `built_for` against the codename of the os-release file at `os_release`;
// `with_builds` lists the releases the packages are built for, separated
// by spaces.
[[nodiscard]] std::expected<ReleaseComparison, ReleaseError> compare_release(
    std::string_view built_for, std::string_view with_builds,
    const std::filesystem::path& os_release);

// What to do on a device whose release differs from the build's: "in
// /etc/apt/sources.list.d/zelvo-system-stats.sources, change \"Suites:
// bookworm\" to \"Suites: trixie\", then run apt update and apt full-upgrade".
[[nodiscard]] std::string release_mend(const ReleaseComparison& comparison);

// Start-up's WARN text when the device runs another release than the one
// `built_for` names, one that has a build of its own (`with_builds`), with
// the line to change. Nothing when they match, when the build names no
// release, when the device's release has no build to change to, or when it
// cannot be told (the check shows those).
[[nodiscard]] std::optional<std::string> release_warning(std::string_view built_for,
                                                         std::string_view with_builds,
                                                         const std::filesystem::path& os_release);

}  // namespace zelvo_system_stats
