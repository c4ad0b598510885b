// Reading whole files, each read bounded by a size the caller sets, so that a
// file grown by mistake or by malice costs the agent no more than that; and
// telling whether a file has changed without reading it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "platform/io_error.hpp"

namespace zelvo_platform {

// Reads from the open descriptor `fd`, from its current position, until
// `buffer` is full or the file ends, and gives the number of bytes read.
// The bytes go straight into `buffer`, which never moves, so a caller that
// reads a secret can wipe it afterwards. A caller that must tell a file
// longer than its limit passes a buffer one byte longer than the limit.
// Errors: the operating system's error of read (an interrupted read is
// repeated).
[[nodiscard]] std::expected<std::size_t, IoError> read_into(int fd, std::span<char> buffer);

// The whole content of the file at `path`, as bytes, when it holds at most
// `limit` bytes. Also for the files under /proc and /sys, which report a
// size of 0: the file is read to its end, not to its reported size.
// Errors: the operating system's error when the file cannot be opened or
// read (ENOENT, "No such file or directory (os error 2)", for a missing
// one); kind FileTooLarge, "<path> holds more than <limit> bytes", when it
// is longer.
[[nodiscard]] std::expected<std::string, IoError> read_file(const std::filesystem::path& path,
                                                            std::size_t limit);

// What stat tells of one version of a file or folder: its identity (device
// and inode: a file renamed into place is a new one even when size and times
// happen to match), its size, and its modification and change times (a
// folder's change when an entry is added or removed). Reading a file
// changes only its access time, which is left out, so a reader is never
// taken for a change.
struct FileStamp {
    // A time as stat gives it: seconds since the epoch and the nanoseconds
    // within that second, kept apart so that any time a file system holds
    // (root may set one past the year 2262) compares as it is.
    struct Time {
        std::int64_t seconds = 0;
        std::int64_t nanoseconds = 0;

        friend bool operator==(const Time&, const Time&) = default;
    };

    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    Time modified;
    Time changed;

    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of `path`, symbolic links followed. Errors: the operating
// system's error of stat (ENOENT for a missing path).
[[nodiscard]] std::expected<FileStamp, IoError> file_stamp(const std::filesystem::path& path);

// The name of the user `uid` ("root"), as the user database gives it; none
// for a user it does not know. For messages about who owns a file.
[[nodiscard]] std::optional<std::string> user_name(std::uint32_t uid);

}  // namespace zelvo_platform
