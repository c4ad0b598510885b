// The state folder: where the agent keeps what must outlive it (the
// outbox's file), as the service manager names it; the rule a folder must
// pass before anything in it is trusted; and the folder opened, judged and
// locked, with the files in it read and written only as regular files,
// never through a link and never waiting.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/io_error.hpp"
#include "platform/record_text.hpp"
#include "platform/unique_fd.hpp"

struct stat;

namespace zelvo_system_stats {

// The folder where the agent keeps what must outlive it, from the value of
// `STATE_DIRECTORY` (the service manager sets it from the unit's
// StateDirectory=; it may list several, separated by ":"): its first entry,
// or none when it is unset or empty, and the outbox stays in memory.
[[nodiscard]] std::optional<std::filesystem::path> state_folder_from(
    const std::optional<std::string>& state_directory);

// Whom a folder (or a file) must belong to to be trusted.
struct FolderOwner {
    // Empty: any owner.
    std::optional<uid_t> uid;
    // Root may own it as well.
    bool root_too = false;

    // The process's own user (its effective user).
    static FolderOwner this_user();
    // Anyone when the process runs as root (root reads any folder, and
    // judges one the service's own user owns by its mode alone), otherwise
    // this_user().
    static FolderOwner this_user_unless_root();
    // The process's own user or root.
    static FolderOwner this_user_or_root();

    [[nodiscard]] bool accepts(uid_t owner) const {
        return !uid || owner == *uid || (root_too && owner == 0);
    }
};

// Who besides its owner may write to an entry. The one rule for a folder's
// safety: an entry is safe when none() holds.
struct OtherWriters {
    // The entry's owner, when it is not one the rule accepts.
    std::optional<uid_t> stranger;
    // Its group, others can write to it.
    bool group = false;
    bool others = false;

    [[nodiscard]] bool none() const { return !stranger && !group && !others; }
};

// The writers of the entry `info` describes, judged for `owner`.
[[nodiscard]] OtherWriters other_writers(const struct stat& info, const FolderOwner& owner);

// What makes a state folder unfit for use.
enum class FolderFault {
    // It belongs to another user than the one it is judged for.
    Owner,
    // Its group or others can write to it.
    Mode,
};

// Why the state folder or a file in it could not be used: the step (which
// names the folder or file) and the operating system's error; for a folder
// that is not used, what is wrong with it.
struct StateFolderError : zelvo_platform::RecordDiagnostic<StateFolderError> {
    StateFolderError(std::string step, zelvo_platform::IoError cause,
                     std::optional<FolderFault> fault = std::nullopt)
        : step(std::move(step)), cause(std::move(cause)), fault(fault) {}

    std::string step;
    zelvo_platform::IoError cause;
    // Set when the folder opened but is not fit for use: its owner (the
    // first wrong thing, when both are) or its mode.
    std::optional<FolderFault> fault;

    // "cannot open the state folder /var/lib/x: No such file or directory
    // (os error 2)"
    std::string display() const { return step + ": " + cause.display(); }
    // StateFolderError { step: "...", cause: Os { ... } }
    zelvo_platform::Record to_record() const;
};

// The folder's advisory lock (flock): held while `held` is open. When
// another process holds it, `held` is empty and `holder` is that process's
// PID, when it can be seen (from /proc/locks).
struct FolderLock {
    zelvo_platform::UniqueFd held;
    std::optional<long> holder;
};

// A state folder, opened (links to it followed: the service manager's state
// folder of a dynamic user is one) and found fit for an owner: it belongs to
// that user and neither its group nor others can write to it. The files in
// it are named by their name in the folder and opened in the very folder
// that was judged.
class StateFolder {
  public:
    // The error of a folder that is not fit names each thing that is wrong:
    // "the state folder /x is not this user's alone (it belongs to nobody,
    // uid 65534, not to daemon, uid 1; its group can write to it)".
    [[nodiscard]] static std::expected<StateFolder, StateFolderError> open(
        const std::filesystem::path& path, const FolderOwner& owner);

    const std::filesystem::path& path() const { return path_; }

    // Takes the folder's lock, without waiting.
    [[nodiscard]] std::expected<FolderLock, StateFolderError> lock() const;

    // The bytes of the file `name`, at most `limit`; none when there is no
    // such file. Anything but a regular file is an error.
    [[nodiscard]] std::expected<std::optional<std::string>, StateFolderError> read(
        const char* name, std::size_t limit) const;
    // Appends `bytes` to the file `name`, made (mode 0600) when missing, and
    // flushes it to the disk; with `flush_folder`, the folder as well (the
    // file is new).
    [[nodiscard]] std::expected<void, StateFolderError> append(const char* name,
                                                               std::string_view bytes,
                                                               bool flush_folder) const;
    // Writes the file `name` anew with `bytes`, through the file `temporary`
    // renamed over it once flushed, so that a kill leaves the old file or the
    // new one.
    [[nodiscard]] std::expected<void, StateFolderError> replace(const char* name,
                                                                const char* temporary,
                                                                std::string_view bytes) const;
    // Removes the file `name`; a missing one is no error.
    [[nodiscard]] std::expected<void, StateFolderError> remove(const char* name) const;

  private:
    StateFolder(std::filesystem::path path, zelvo_platform::UniqueFd fd)
        : path_(std::move(path)), fd_(std::move(fd)) {}

    std::string file(const char* name) const { return (path_ / name).string(); }

    std::filesystem::path path_;
    zelvo_platform::UniqueFd fd_;
};

}  // namespace zelvo_system_stats
