// The check (`--check`): the road to a first submission (startup_road.hpp)
// walked with the service's own settings, one line per step, without
// submitting anything or writing any state:
//
//   ok    .env           none found from /root
//   ok    identity       /etc/kelto-device-identity/device.yml (client 7d3f...)
//   FAIL  token          the provider refused the device's assertion: invalid_client "..."
//         this device's clock is 7,200 s ahead of the provider's: check its time synchronisation
//   skip  directory      waits for token
//
// A step whose inputs come from a step that did not pass is skipped and
// names the step it waits for; every other step still runs, so one run
// shows every problem at once. A WARN does not fail the check.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <span>

#include "check_line.hpp"
#include "dotenv.hpp"
#include "release_match.hpp"
#include "settings.hpp"
#include "stats/packages.hpp"

namespace zelvo_system_stats {

// The line as printed, with its hint on an indented line of its own when
// it has one, each ending in a line break. With `colour`, the verdict word
// is coloured (green, yellow, red, or dim for skip).
std::string format_check_line(const CheckLine& line, bool colour);

// The lines of a check as they come, and what follows from them.
class CheckReport {
  public:
    // The first of `needs` (step names) that has no line yet or did not
    // pass (ok or WARN); nothing when all passed.
    [[nodiscard]] std::optional<std::string> blocked_by(
        std::span<const std::string_view> needs) const;
    [[nodiscard]] std::optional<std::string> blocked_by(
        std::initializer_list<std::string_view> needs) const {
        return blocked_by(std::span<const std::string_view>(needs.begin(), needs.size()));
    }
    // The line for `step`: a skip naming the step it waits for.
    static CheckLine skipped(std::string step, std::string_view waits_for);

    void add(CheckLine line);
    const std::vector<CheckLine>& lines() const { return lines_; }
    // True when no step failed (a WARN or a skip alone does not fail).
    [[nodiscard]] bool passed() const;

  private:
    std::vector<CheckLine> lines_;
};

// What the check starts from: what was done with the `.env` file, the
// folder its search started in, the agent's settings that came of it, and
// where the package listing looks.
struct CheckSettings {
    DotenvUse dotenv;
    std::filesystem::path working_directory;
    const Settings& agent;
    PackageSources packages;
    // Where the device names its Debian release (release_match.hpp).
    std::filesystem::path os_release = kOsReleasePath;
};

// The state step's line: the state folder (none when STATE_DIRECTORY is
// unset) and the records that wait there, read without changing anything.
// A folder the agent would not use (the outbox's rule, for the user the
// check runs as; root judges the mode of a folder its service's user owns)
// is a WARN that names what is wrong: the agent would keep its records in
// memory only. A damaged outbox file is a WARN too.
[[nodiscard]] CheckLine state_line(const std::optional<std::filesystem::path>& folder);

// The release step's line: the Debian release this build is for
// (`built_for`, empty for a build that names none) against the one the
// os-release file at `os_release` names. Another release with a build of
// its own (`with_builds`, separated by spaces) is a WARN whose hint is the
// line of the apt source to change; a release without one, or one that
// cannot be told, is a WARN that says so.
[[nodiscard]] CheckLine release_line(std::string_view built_for, std::string_view with_builds,
                                     const std::filesystem::path& os_release);

// Runs every step, writing each line to `out` as it ends (with colour when
// `colour`). True when no step failed.
[[nodiscard]] bool run_check(const CheckSettings& settings, std::FILE* out, bool colour);

// Whether the check's lines may be coloured: `out` is a terminal and
// NO_COLOR is not set (`no_color`).
[[nodiscard]] bool check_colour(std::FILE* out, bool no_color);

}  // namespace zelvo_system_stats
