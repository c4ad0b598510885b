/*
 * Reads the codename from the device's os-release file, compares it with the build's and words the
 * advice for a mismatch. compare_release does the reading and reports a failure as a ReleaseError;
 * release_warning builds on it and turns those failures into no warning. The releases and the
 * file's path come in as arguments, so the comparison itself depends on no build setting.
 */
#include "release_match.hpp"

#include "platform/file.hpp"
#include "platform/text.hpp"

namespace zelvo_system_stats {

namespace {

// An os-release file is a few hundred bytes.
constexpr std::size_t kOsReleaseLimit = 64 * 1024;

// Whether the space-separated `list` holds `word`.
bool lists(std::string_view list, std::string_view word) {
    // Whole words are compared, so "book" is not found in "bookworm trixie". At the last word
    // `end` is npos: substr then takes the rest, and the list is emptied to end the loop.
    while (!list.empty()) {
        const std::size_t end = list.find(' ');
        if (list.substr(0, end) == word)
            return true;
        list = end == std::string_view::npos ? std::string_view{} : list.substr(end + 1);
    }
    return false;
}

// The spelled-out set keeps the test independent of the locale. The empty check is needed because
// find_first_not_of also returns npos for an empty text.
bool is_codename(std::string_view text) {
    return !text.empty() &&
           text.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") == std::string_view::npos;
}

// The value of an assignment's right-hand side, without its quotes.
std::string_view unquoted(std::string_view value) {
    // At least two characters, or a lone quote would count as both the opening and the closing
    // one. Quotes that do not pair stay in the value, and is_codename then refuses it.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

}  // namespace

std::string_view built_for_release() {
    return ZELVO_DEBIAN_RELEASE;
}

std::string_view releases_with_builds() {
    return ZELVO_DEBIAN_RELEASES;
}

std::string ReleaseError::display() const {
    if (const auto* unreadable = std::get_if<Unreadable>(&cause_))
        return "cannot read " + unreadable->path + ": " + unreadable->error.display();
    return std::get<NoCodename>(cause_).path + " names no VERSION_CODENAME";
}

zelvo_platform::Record ReleaseError::to_record() const {
    using zelvo_platform::Record;
    if (const auto* unreadable = std::get_if<Unreadable>(&cause_)) {
        return Record::structure("Unreadable")
            .field("path", Record::quoted(unreadable->path))
            .field("error", unreadable->error.to_record());
    }
    return Record::structure("NoCodename")
        .field("path", Record::quoted(std::get<NoCodename>(cause_).path));
}

std::optional<std::string> os_release_codename(std::string_view text) {
    constexpr std::string_view kName = "VERSION_CODENAME=";
    std::optional<std::string> codename;
    for (std::string_view line :
         zelvo_platform::split_lines(text, zelvo_platform::CarriageReturns::AtEveryLineEnd)) {
        // The name must open the line and includes the equals sign, so a commented or indented
        // assignment is passed over.
        if (!line.starts_with(kName))
            continue;
        const std::string_view value = unquoted(line.substr(kName.size()));
        // A later assignment replaces an earlier one even when it is bad:
        // "VERSION_CODENAME=bookworm" followed by "VERSION_CODENAME=" gives nothing, not
        // "bookworm".
        codename = is_codename(value) ? std::optional<std::string>(value) : std::nullopt;
    }
    return codename;
}

std::expected<ReleaseComparison, ReleaseError> compare_release(
    std::string_view built_for, std::string_view with_builds,
    const std::filesystem::path& os_release) {
    auto text = zelvo_platform::read_file(os_release, kOsReleaseLimit);
    if (!text) {
        return std::unexpected(
            ReleaseError(ReleaseError::Unreadable{os_release.string(), std::move(text.error())}));
    }
    auto codename = os_release_codename(*text);
    if (!codename)
        return std::unexpected(ReleaseError(ReleaseError::NoCodename{os_release.string()}));
    // Looked up before the return statement moves the codename's text away.
    const bool has_build = lists(with_builds, *codename);
    return ReleaseComparison{std::string(built_for), std::move(*codename), has_build};
}

std::string release_mend(const ReleaseComparison& comparison) {
    return "in " + std::string(kAptSourcePath) + ", change \"Suites: " + comparison.built_for +
           "\" to \"Suites: " + comparison.device + "\", then run apt update and apt full-upgrade";
}

std::optional<std::string> release_warning(std::string_view built_for, std::string_view with_builds,
                                           const std::filesystem::path& os_release) {
    // Without this an unnamed build would differ from every device and the warning would name an
    // empty release.
    if (built_for.empty())
        return std::nullopt;
    auto comparison = compare_release(built_for, with_builds, os_release);
    // The error test comes first, because the comparison may be reached into only when there is
    // one.
    if (!comparison || comparison->matches() || !comparison->device_has_build)
        return std::nullopt;
    return "This agent is the build for Debian " + comparison->built_for +
           ", but the device runs " + comparison->device + " (" + os_release.string() +
           "), and apt installs the build for " + comparison->device +
           " only once the agent's source names it: " + release_mend(*comparison);
}

}  // namespace zelvo_system_stats
