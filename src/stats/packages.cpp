#include "stats/packages.hpp"

#include <string.h>

#include <filesystem>
#include <system_error>

#include "platform/text.hpp"
#include "platform/text_format.hpp"

namespace zelvo_system_stats {

namespace {

using zelvo_platform::IoError;

constexpr std::size_t kStderrLineLimit = 200;  // characters

using zelvo_platform::is_ascii_whitespace;
using zelvo_platform::trim_ascii_whitespace;

// Command output split into lines: a carriage return goes only with the
// line feed right after it.
zelvo_platform::Lines output_lines(std::string_view text) {
    return zelvo_platform::split_lines(text, zelvo_platform::CarriageReturns::BeforeLineFeed);
}

// The first `limit` characters of valid UTF-8 text.
std::string_view first_characters(std::string_view text, std::size_t limit) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // UTF-8 continuation bytes have the form 10xxxxxx, so every other byte begins a character.
        // The cut falls just before the first character beyond the limit and never inside one:
        // with limit 2, "aéb" (four bytes) stops at index 3 and gives "aé".
        bool starts_character = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        if (starts_character) {
            if (count == limit) {
                return text.substr(0, i);
            }
            ++count;
        }
    }
    return text;
}

std::string signal_text(int signal) {
    std::string text = "signal " + std::to_string(signal);
    // The GNU function gives the name without its prefix ("KILL" for 9) and null for a number that
    // has none, in which case the text stays "signal N".
    if (const char* name = ::sigabbrev_np(signal)) {
        text += std::string(" (SIG") + name + ")";
    }
    return text;
}

// Runs a command of the inventory and gives its decoded standard output, or
// the error for a command that could not be started or did not succeed.
std::expected<std::string, PackageError> run_listing(std::string_view program,
                                                     const std::vector<std::string>& args,
                                                     const PackageSources& sources) {
    std::expected<CommandOutput, IoError> output =
        run_command(program, args, sources.search_path, sources.environment, sources.limits);
    // This check comes first because a command that did not run to its end has no exit status to
    // look at.
    if (!output) {
        return std::unexpected(PackageError(output.error()));
    }
    // From here only the last line of standard error survives; whatever the command printed on
    // standard output is dropped, however complete it looks.
    if (!output->status.success()) {
        return std::unexpected(PackageError(CommandFailure{
            command_text(program, args), output->status, last_stderr_line(output->err)}));
    }
    return zelvo_platform::utf8_lossy(output->out);
}

// Runs a listing command and reads the inventory from its output with
// `parse`.
std::expected<SystemPackages, PackageError> parsed_listing(
    std::string_view program, const std::vector<std::string>& args,
    SystemPackages (*parse)(std::string_view output), const PackageSources& sources) {
    std::expected<std::string, PackageError> listing = run_listing(program, args, sources);
    if (!listing) {
        return std::unexpected(listing.error());
    }
    return parse(*listing);
}

}  // namespace

std::string PackageError::display() const {
    if (const IoError* error = io_error()) {
        return error->display();
    }
    // With the IoError case handled above, the variant holds a CommandFailure and this access
    // cannot throw.
    const CommandFailure& failure = std::get<CommandFailure>(cause_);
    std::string text = failure.command;
    if (failure.status.signalled) {
        text += " was killed by " + signal_text(failure.status.code);
    } else {
        text += " exited with status " + std::to_string(failure.status.code);
    }
    if (!failure.stderr_line.empty()) {
        text += ": " + failure.stderr_line;
    }
    return text;
}

zelvo_platform::Record PackageError::to_record() const {
    using zelvo_platform::Record;
    if (const IoError* error = io_error()) {
        return error->to_record();
    }
    const CommandFailure& failure = std::get<CommandFailure>(cause_);
    return Record::structure("CommandFailed")
        .field("command", Record::quoted(failure.command))
        .field(failure.status.signalled ? "signal" : "exit_status",
               Record::atom(std::to_string(failure.status.code)))
        .field("stderr", Record::quoted(failure.stderr_line));
}

std::string last_stderr_line(std::string_view err) {
    std::string decoded = zelvo_platform::utf8_lossy(err);
    std::string_view last;
    // Each line that is not blank replaces the one before, so trailing blank lines do not hide the
    // message. `last` points into `decoded`, which is why the result is copied into a string
    // before returning.
    for (std::string_view line : output_lines(decoded)) {
        if (std::string_view trimmed = trim_ascii_whitespace(line); !trimmed.empty()) {
            last = trimmed;
        }
    }
    // The cut follows the trimming, so indentation does not use up part of the limit.
    return std::string(first_characters(last, kStderrLineLimit));
}

SystemPackages parse_apt_list(std::string_view text) {
    SystemPackages result;
    bool header = true;  // apt's first line
    for (std::string_view line : output_lines(text)) {
        if (header) {
            header = false;
            continue;
        }
        std::string_view rest = line;
        std::string_view fields[2];
        std::size_t found = 0;
        // Takes the first two words and ignores the rest: "bash/stable,now 5.2-1 amd64
        // [installed]" gives "bash/stable,now" and "5.2-1". A blank line or a single word leaves
        // `found` below 2, and the line is skipped.
        while (found < 2) {
            rest = zelvo_platform::trim_leading_ascii_whitespace(rest);
            if (rest.empty()) {
                break;
            }
            std::size_t length = 0;
            while (length < rest.size() && !is_ascii_whitespace(rest[length])) {
                ++length;
            }
            fields[found++] = rest.substr(0, length);
            rest.remove_prefix(length);
        }
        if (found < 2) {
            continue;
        }
        // Without a slash, find returns npos and the whole first field becomes the name.
        std::string_view name = fields[0].substr(0, fields[0].find('/'));
        result.packages.push_back(
            Package{std::string(name), std::string(fields[1]), "/var/lib/dpkg"});
    }
    return result;
}

SystemPackages parse_guix_list(std::string_view text) {
    SystemPackages result;
    for (std::string_view line : output_lines(text)) {
        std::string_view fields[4];
        std::size_t found = 0;
        std::string_view rest = line;
        // Unlike the apt parser, this one counts empty fields, because each tab ends a field. In
        // "hello<TAB>2.12<TAB>out<TAB>/gnu/store/x" three tabs are consumed and the fourth field
        // is the remainder; further tabs would end the fourth field and leave the rest unread.
        for (; found < 4; ++found) {
            std::size_t tab = rest.find('\t');
            fields[found] = rest.substr(0, tab);
            if (tab == std::string_view::npos) {
                // Leaving by break skips the loop's own increment, so the last field is counted
                // here; otherwise a line with exactly four fields would end at 3 and be dropped.
                ++found;
                break;
            }
            rest.remove_prefix(tab + 1);
        }
        if (found < 4) {
            continue;
        }
        // A version "2.12-1.abc" becomes "2.12"; one without a dash is kept whole.
        std::string_view version = fields[1].substr(0, fields[1].find('-'));
        result.packages.push_back(Package{std::string(trim_ascii_whitespace(fields[0])),
                                          std::string(trim_ascii_whitespace(version)),
                                          std::string(trim_ascii_whitespace(fields[3]))});
    }
    return result;
}

std::string_view manager_name(OsType os) {
    switch (os) {
        case OsType::Debian:
            return "apt";
        case OsType::Guix:
            return "guix";
        case OsType::Unknown:
            break;
    }
    return "none";
}

bool has_debian_marker(const std::filesystem::path& debian_marker) {
    std::error_code ignored;
    return std::filesystem::exists(debian_marker, ignored);
}

std::expected<OsType, PackageError> get_os_type(const PackageSources& sources) {
    if (has_debian_marker(sources.debian_marker)) {
        return OsType::Debian;
    }
    std::expected<std::string, PackageError> version = run_listing("guix", {"--version"}, sources);
    if (!version) {
        return std::unexpected(version.error());
    }
    return version->find("GNU Guix") != std::string::npos ? OsType::Guix : OsType::Unknown;
}

std::expected<SystemPackages, PackageError> get_apt_packages(const PackageSources& sources) {
    return parsed_listing("apt", {"list", "--installed"}, parse_apt_list, sources);
}

std::expected<SystemPackages, PackageError> get_guix_packages(const PackageSources& sources) {
    return parsed_listing("guix", {"package", "--list-installed"}, parse_guix_list, sources);
}

std::expected<SystemPackages, PackageError> get_installed_packages(const PackageSources& sources) {
    std::expected<OsType, PackageError> type = get_os_type(sources);
    if (!type) {
        return std::unexpected(type.error());
    }
    // Detection is repeated on every call, and off Debian it costs an extra command; a caller that
    // already knows the type can go straight to get_packages_of.
    return get_packages_of(*type, sources);
}

std::expected<SystemPackages, PackageError> get_packages_of(OsType os,
                                                            const PackageSources& sources) {
    switch (os) {
        case OsType::Debian:
            return get_apt_packages(sources);
        case OsType::Guix:
            return get_guix_packages(sources);
        case OsType::Unknown:
            break;
    }
    // An unknown system counts as a success with no packages, so callers cannot tell it from an
    // empty listing by the result alone.
    return SystemPackages{};
}

}  // namespace zelvo_system_stats
