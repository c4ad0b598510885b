#include "platform/file.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include "platform/unique_fd.hpp"

namespace zelvo_platform {

namespace {

// The first read of a file of unknown size; the buffer doubles from there.
constexpr std::size_t kFirstReadSize = 8192;

FileStamp::Time stamp_time(const struct timespec& time) {
    return {static_cast<std::int64_t>(time.tv_sec), static_cast<std::int64_t>(time.tv_nsec)};
}

}  // namespace

std::expected<std::size_t, IoError> read_into(int fd, std::span<char> buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const ssize_t count = ::read(fd, buffer.data() + filled, buffer.size() - filled);
        if (count == 0) {
            break;
        }
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(IoError::from_errno(errno));
        }
        filled += static_cast<std::size_t>(count);
    }
    return filled;
}

std::expected<std::string, IoError> read_file(const std::filesystem::path& path,
                                              std::size_t limit) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return std::unexpected(IoError::from_errno(errno));
    }
    // One byte past the limit tells a file that is too long.
    const std::size_t most = std::min(limit, std::numeric_limits<std::size_t>::max() - 1) + 1;
    std::string content;
    std::size_t filled = 0;
    while (true) {
        content.resize(std::min(most, std::max(kFirstReadSize, content.size() * 2)));
        const auto count = read_into(fd.get(), std::span(content).subspan(filled));
        if (!count) {
            return std::unexpected(count.error());
        }
        filled += *count;
        if (filled < content.size()) {
            break;  // the file ended before the buffer was full
        }
        if (filled == most) {
            return std::unexpected(IoError::custom(
                IoKind::FileTooLarge,
                path.string() + " holds more than " + std::to_string(limit) + " bytes"));
        }
    }
    content.resize(filled);
    return content;
}

std::expected<FileStamp, IoError> file_stamp(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::unexpected(IoError::from_errno(errno));
    }
    return FileStamp{static_cast<std::uint64_t>(info.st_dev),
                     static_cast<std::uint64_t>(info.st_ino),
                     static_cast<std::int64_t>(info.st_size), stamp_time(info.st_mtim),
                     stamp_time(info.st_ctim)};
}

std::optional<std::string> user_name(std::uint32_t uid) {
    std::vector<char> buffer(4096);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        !found)
        return std::nullopt;
    return std::string(found->pw_name);
}

}  // namespace zelvo_platform
