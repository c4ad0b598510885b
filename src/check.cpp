#include "check.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "outbox.hpp"
#include "startup_road.hpp"

namespace zelvo_system_stats {

namespace {

// The width of the verdict and of the step name: the text starts in one
// column on every line, and the hint under it.
constexpr std::size_t kVerdictWidth = 6;
constexpr std::size_t kStepWidth = 15;

// Words must not be longer than kVerdictWidth: format_check_line subtracts their length from it in
// unsigned arithmetic, which would wrap to a huge padding.
std::string_view verdict_word(Verdict verdict) {
    switch (verdict) {
        case Verdict::Ok:
            return "ok";
        case Verdict::Warn:
            return "WARN";
        case Verdict::Fail:
            return "FAIL";
        case Verdict::Skip:
            return "skip";
    }
    // Reached only for a value outside the enumeration.
    return "?";
}

// Terminal escape sequences for green, yellow, red and faint. They take no room on the screen, so
// format_check_line leaves them out when it works out the padding.
std::string_view verdict_colour(Verdict verdict) {
    switch (verdict) {
        case Verdict::Ok:
            return "\x1b[32m";
        case Verdict::Warn:
            return "\x1b[33m";
        case Verdict::Fail:
            return "\x1b[31m";
        case Verdict::Skip:
            return "\x1b[2m";
    }
    return "";
}

// Leaves at least one space after the text, even when it fills the width: "ok" at width 6 gets
// four spaces, while a 15-character name at width 15 becomes 16 long.
std::string padded(std::string_view text, std::size_t width) {
    std::string out(text);
    out.resize(std::max(width, text.size() + 1), ' ');
    return out;
}

constexpr std::string_view kState = step_name(StartupStep::LookAtStateFolder);

}  // namespace

// With colour, the padding is worked out from the bare word and put after the reset code: "WARN"
// gets 6 - 4 = 2 spaces, so coloured and plain lines align alike.
std::string format_check_line(const CheckLine& line, bool colour) {
    const std::string word(verdict_word(line.verdict));
    std::string out = colour ? std::string(verdict_colour(line.verdict)) + word + "\x1b[0m" +
                                   std::string(kVerdictWidth - word.size(), ' ')
                             : padded(word, kVerdictWidth);
    out += padded(line.step, kStepWidth) + line.text + "\n";
    // The hint goes on a second line, indented by 6 + 15 = 21 columns to stand under the text. An
    // empty hint adds no line.
    if (!line.hint.empty())
        out += std::string(kVerdictWidth + kStepWidth, ' ') + line.hint + "\n";
    return out;
}

std::optional<std::string> CheckReport::blocked_by(std::span<const std::string_view> needs) const {
    for (std::string_view need : needs) {
        auto found = std::find_if(lines_.begin(), lines_.end(),
                                  [&](const CheckLine& line) { return line.step == need; });
        if (found == lines_.end() ||
            (found->verdict != Verdict::Ok && found->verdict != Verdict::Warn))
            return std::string(need);
    }
    return std::nullopt;
}

CheckLine CheckReport::skipped(std::string step, std::string_view waits_for) {
    return CheckLine{Verdict::Skip, std::move(step), "waits for " + std::string(waits_for), ""};
}

void CheckReport::add(CheckLine line) {
    lines_.push_back(std::move(line));
}

// Skips may be left out because, in the order run() uses, each goes back to a step that failed and
// is counted here. An empty report passes.
bool CheckReport::passed() const {
    return std::none_of(lines_.begin(), lines_.end(),
                        [](const CheckLine& line) { return line.verdict == Verdict::Fail; });
}

CheckLine state_line(const std::optional<std::filesystem::path>& folder) {
    if (!folder) {
        return {Verdict::Ok, std::string(kState),
                "no state folder (STATE_DIRECTORY unset): records that could not be sent are "
                "kept in memory only",
                ""};
    }
    // The outbox's own rule, for the user the check runs as; root looks at a
    // folder the service's user owns and judges its mode alone.
    auto look = look_at_outbox(*folder, FolderOwner::this_user_unless_root());
    if (!look) {
        const StateFolderError& error = look.error();
        std::string hint =
            "make STATE_DIRECTORY a folder the service's user alone may write (the unit's "
            "StateDirectory= does)";
        if (error.fault == FolderFault::Mode) {
            hint = "chmod go-w " + folder->string();
        } else if (error.fault == FolderFault::Owner) {
            hint =
                "run the check as the service's user, or give STATE_DIRECTORY a folder that "
                "user owns (the unit's StateDirectory= does)";
        }
        return {Verdict::Warn, std::string(kState),
                (error.fault ? error.step : error.display()) +
                    ": the agent keeps its records in memory only",
                std::move(hint)};
    }
    std::string text = folder->string() + ": ";
    text += look->records == 0 ? std::string("no performance records wait")
                               : std::to_string(look->records) +
                                     " performance records wait, the oldest of " + look->oldest;
    if (!look->damage.empty()) {
        return {Verdict::Warn, std::string(kState),
                text + "; the outbox file is damaged (" + look->damage + ")",
                "the agent delivers what comes before the damage and skips the rest"};
    }
    return {Verdict::Ok, std::string(kState), text, ""};
}

bool run_check(const CheckSettings& settings, std::FILE* out, bool colour) {
    RoadInputs inputs = road_inputs(settings.agent, settings.packages);
    inputs.dotenv = settings.dotenv;
    inputs.working_directory = settings.working_directory;
    Road road{inputs};
    CheckReport report;
    auto show = [&](const CheckLine& line) {
        std::fputs(format_check_line(line, colour).c_str(), out);
        std::fflush(out);
    };
    walk_for_check(road, report, show);
    // A look at the device alone, after the road.
    CheckLine release =
        release_line(built_for_release(), releases_with_builds(), settings.os_release);
    show(release);
    report.add(std::move(release));
    return report.passed();
}

CheckLine release_line(std::string_view built_for, std::string_view with_builds,
                       const std::filesystem::path& os_release) {
    const std::string step = "release";
    if (built_for.empty())
        return {Verdict::Ok, step, "not compared: this build names no Debian release", ""};
    auto comparison = compare_release(built_for, with_builds, os_release);
    if (!comparison) {
        return {Verdict::Warn, step,
                "this build is for Debian " + std::string(built_for) +
                    "; the device's release is unknown: " + comparison.error().display(),
                ""};
    }
    if (!comparison->matches()) {
        const std::string text = "this build is for Debian " + comparison->built_for +
                                 ", the device runs " + comparison->device + " (" +
                                 os_release.string() + ")";
        if (!comparison->device_has_build)
            return {Verdict::Warn, step, text + ", for which the agent has no build", ""};
        return {Verdict::Warn, step, text, release_mend(*comparison)};
    }
    return {Verdict::Ok, step, comparison->device + " (" + os_release.string() + "), as this build",
            ""};
}

bool check_colour(std::FILE* out, bool no_color) {
    return ::isatty(::fileno(out)) == 1 && !no_color;
}

}  // namespace zelvo_system_stats
