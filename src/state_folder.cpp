/*
 * Turns a state directory setting into one opened folder, checks who may write to it, and then
 * works on its lock and files. StateFolder::open judges the descriptor it has just opened, and
 * lock, read, append, replace and remove go through that same descriptor, so renaming or swapping
 * the path later does not move them to an unjudged folder. Paths are built here only for error
 * messages. Failures come back as StateFolderError values, with errno captured close to the
 * failing call. Writes are flushed before success is reported.
 */
#include "state_folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/file.hpp"

namespace zelvo_system_stats {

namespace {

using zelvo_platform::IoError;
using zelvo_platform::UniqueFd;

// The default argument reads errno afresh at each call, so a caller that makes another system call
// after the failing one must save the code first and pass it, as replace does.
std::unexpected<StateFolderError> folder_error(std::string step, int code = errno) {
    return std::unexpected(StateFolderError{std::move(step), IoError::from_errno(code)});
}

// "nobody, uid 65534", or "uid 4711" for a user without a name.
std::string user_text(uid_t uid) {
    const std::optional<std::string> name = zelvo_platform::user_name(uid);
    return name ? *name + ", uid " + std::to_string(uid) : "uid " + std::to_string(uid);
}

// Whether the folder that `info` describes is fit for `owner`; the error
// names each thing that is wrong.
std::expected<void, StateFolderError> judge_folder(const struct stat& info,
                                                   const std::filesystem::path& folder,
                                                   const FolderOwner& owner) {
    const OtherWriters writers = other_writers(info, owner);
    if (writers.none())
        return {};
    std::vector<std::string> wrong;
    if (writers.stranger) {
        wrong.push_back("it belongs to " + user_text(*writers.stranger) + ", not to " +
                        user_text(*owner.uid));
    }
    if (writers.group || writers.others) {
        wrong.push_back(std::string(writers.group && writers.others ? "its group and others"
                                    : writers.group                 ? "its group"
                                                                    : "others") +
                        " can write to it");
    }
    std::string why;
    for (const auto& part : wrong)
        why += (why.empty() ? "" : "; ") + part;
    // No system call failed here, so EPERM is supplied as the cause. With a foreign owner and mode
    // 0770 the text lists both faults, but the fault value is Owner, since the stranger is tested
    // first.
    return std::unexpected(StateFolderError{
        "the state folder " + folder.string() + " is not this user's alone (" + why + ")",
        IoError::from_errno(EPERM), writers.stranger ? FolderFault::Owner : FolderFault::Mode});
}

// Refuses an opened `file` that is anything but a regular file (a FIFO, a
// device, a folder).
std::expected<void, StateFolderError> require_regular_file(int fd, const std::string& file) {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return folder_error("cannot examine " + file);
    // fstat has succeeded by now and errno means nothing, hence the explicit EINVAL.
    if (!S_ISREG(info.st_mode))
        return folder_error(file + " is not a regular file", EINVAL);
    return {};
}

// Opens `name` in the folder `folder` (`file` its path, for messages) for
// writing with `flags`: never through a link, never waiting (a FIFO without
// a reader fails at once), and only a regular file.
std::expected<UniqueFd, StateFolderError> open_for_writing(int folder, const char* name,
                                                           const std::string& file, int flags) {
    // Mode 0600 counts only when `flags` holds O_CREAT and the file is new; an existing file keeps
    // its mode. O_NOFOLLOW refuses a link as the last part of the name.
    UniqueFd fd(
        ::openat(folder, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | flags, 0600));
    if (!fd)
        return folder_error("cannot open " + file);
    // A FIFO that does have a reader opens without an error, so the type is checked on the
    // descriptor before a byte is written.
    if (auto regular = require_regular_file(fd.get(), file); !regular)
        return std::unexpected(regular.error());
    return fd;
}

std::expected<void, StateFolderError> write_all(int fd, std::string_view bytes,
                                                const std::string& file) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return folder_error("cannot write " + file);
        }
        // write may take fewer bytes than offered: if 4096 of 10000 are taken, the next turn
        // offers the remaining 5904.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    // Reached for empty `bytes` too, so a file just created or truncated is flushed as well.
    if (::fdatasync(fd) != 0)
        return folder_error("cannot flush " + file);
    return {};
}

// The PID of the process that holds a flock on the file open as `fd`, as
// the kernel lists it in /proc/locks; none when it cannot be seen (another
// PID namespace shows 0).
std::optional<long> flock_holder(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return std::nullopt;
    std::ifstream locks("/proc/locks");
    // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:4711 0 EOF"; waiters have "->"
    // after the number.
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, type, advisory, mode, place;
        long pid = 0;
        // A waiter's line has "->" where the type is expected, so it is passed over and only
        // holders are considered.
        if (!(fields >> number >> type >> advisory >> mode >> pid >> place) || type != "FLOCK")
            continue;
        unsigned major_number = 0, minor_number = 0;
        unsigned long long inode = 0;
        // The device numbers are hexadecimal and the inode decimal: "fe:00:4711" gives major 254,
        // minor 0, inode 4711.
        if (std::sscanf(place.c_str(), "%x:%x:%llu", &major_number, &minor_number, &inode) != 3)
            continue;
        if (major_number == major(info.st_dev) && minor_number == minor(info.st_dev) &&
            inode == info.st_ino && pid > 0)
            return pid;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> state_folder_from(
    const std::optional<std::string>& state_directory) {
    if (!state_directory)
        return std::nullopt;
    // Without a ":" find gives npos and substr keeps the whole value. "/a:/b" gives "/a", while
    // ":/b" gives none, as later entries are not tried.
    const std::string first = state_directory->substr(0, state_directory->find(':'));
    if (first.empty())
        return std::nullopt;
    return std::filesystem::path(first);
}

FolderOwner FolderOwner::this_user() {
    return FolderOwner{::geteuid()};
}

FolderOwner FolderOwner::this_user_unless_root() {
    return ::geteuid() == 0 ? FolderOwner{} : this_user();
}

FolderOwner FolderOwner::this_user_or_root() {
    return FolderOwner{::geteuid(), true};
}

OtherWriters other_writers(const struct stat& info, const FolderOwner& owner) {
    OtherWriters writers;
    // With an empty `uid` accepts() holds for whoever owns the entry, so `stranger` stays unset
    // and the mode bits alone decide.
    if (!owner.accepts(info.st_uid))
        writers.stranger = info.st_uid;
    writers.group = (info.st_mode & S_IWGRP) != 0;
    writers.others = (info.st_mode & S_IWOTH) != 0;
    return writers;
}

zelvo_platform::Record StateFolderError::to_record() const {
    using zelvo_platform::Record;
    // `fault` is not part of the record; it is there for code that must tell the cases apart.
    return Record::structure("StateFolderError")
        .field("step", Record::quoted(step))
        .field("cause", cause.to_record());
}

std::expected<StateFolder, StateFolderError> StateFolder::open(const std::filesystem::path& path,
                                                               const FolderOwner& owner) {
    // O_DIRECTORY makes anything but a folder fail at the open, and the fstat below describes this
    // descriptor rather than whatever the path names by then.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return folder_error("cannot open the state folder " + path.string());
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return folder_error("cannot examine the state folder " + path.string());
    if (auto fit = judge_folder(info, path, owner); !fit)
        return std::unexpected(std::move(fit.error()));
    return StateFolder(path, std::move(fd));
}

std::expected<FolderLock, StateFolderError> StateFolder::lock() const {
    // flock belongs to the open file description, which the duplicate shares with `fd_`. The lock
    // therefore outlasts this StateFolder while `held` stays open, and a second lock() on the same
    // object succeeds. Starting at 3 keeps the copy off the standard streams.
    UniqueFd held(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 3));
    if (!held)
        return folder_error("cannot lock the state folder " + path_.string());
    if (::flock(held.get(), LOCK_EX | LOCK_NB) == 0)
        return FolderLock{std::move(held), std::nullopt};
    if (errno != EWOULDBLOCK)
        return folder_error("cannot lock the state folder " + path_.string());
    // A lock held elsewhere is a successful result, so callers must test `held` before they rely
    // on having the lock.
    return FolderLock{UniqueFd(), flock_holder(held.get())};
}

std::expected<std::optional<std::string>, StateFolderError> StateFolder::read(
    const char* name, std::size_t limit) const {
    UniqueFd fd(::openat(fd_.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT)
            return std::nullopt;
        return folder_error("cannot open " + file(name));
    }
    if (auto regular = require_regular_file(fd.get(), file(name)); !regular)
        return std::unexpected(regular.error());
    // The full `limit` is allocated up front, even for a small file, then cut to the count that
    // was read.
    std::string bytes(limit, '\0');
    auto read = zelvo_platform::read_into(fd.get(), bytes);
    if (!read)
        return std::unexpected(StateFolderError{"cannot read " + file(name), read.error()});
    bytes.resize(*read);
    return bytes;
}

std::expected<void, StateFolderError> StateFolder::append(const char* name, std::string_view bytes,
                                                          bool flush_folder) const {
    auto fd = open_for_writing(fd_.get(), name, file(name), O_APPEND | O_CREAT);
    if (!fd)
        return std::unexpected(fd.error());
    if (auto written = write_all(fd->get(), bytes, file(name)); !written)
        return written;
    // fdatasync covers the file's data, not its name in the folder; a newly made file needs the
    // folder flushed to be found after a power loss.
    if (flush_folder && ::fsync(fd_.get()) != 0)
        return folder_error("cannot flush the state folder " + path_.string());
    return {};
}

std::expected<void, StateFolderError> StateFolder::replace(const char* name, const char* temporary,
                                                           std::string_view bytes) const {
    // Without O_EXCL, a temporary file left by a killed run is truncated and used again.
    auto fd = open_for_writing(fd_.get(), temporary, file(temporary), O_CREAT | O_TRUNC);
    if (!fd) {
        ::unlinkat(fd_.get(), temporary, 0);
        return std::unexpected(fd.error());
    }
    // The bytes must be on the disk before the rename, or a crash could leave `name` pointing at
    // incomplete contents.
    if (auto done = write_all(fd->get(), bytes, file(temporary)); !done) {
        ::unlinkat(fd_.get(), temporary, 0);
        return done;
    }
    if (::renameat(fd_.get(), temporary, fd_.get(), name) != 0) {
        // Saved because the unlinkat that follows may overwrite errno.
        const int code = errno;
        ::unlinkat(fd_.get(), temporary, 0);
        return folder_error("cannot put " + file(temporary) + " in the place of " + file(name),
                            code);
    }
    // The rename has already happened, so an error from here on means that `name` holds the new
    // bytes but the folder's change is not confirmed on disk.
    if (::fsync(fd_.get()) != 0)
        return folder_error("cannot flush the state folder " + path_.string());
    return {};
}

std::expected<void, StateFolderError> StateFolder::remove(const char* name) const {
    if (::unlinkat(fd_.get(), name, 0) != 0 && errno != ENOENT)
        return folder_error("cannot remove " + file(name));
    return {};
}

}  // namespace zelvo_system_stats
