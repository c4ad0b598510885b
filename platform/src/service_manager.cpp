#include "platform/service_manager.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "platform/unique_fd.hpp"

namespace zelvo_platform::service_manager {

namespace {

template <typename Number>
std::optional<Number> parse_decimal(std::string_view text) {
    Number value{};
    const char* end = text.data() + text.size();
    auto [ptr, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc{} || ptr != end) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

Notifier Notifier::from_settings(const ManagerSettings& settings, int own_pid) {
    Notifier notifier;
    if (const auto& socket = settings.notify_socket;
        socket && socket->size() > 1 && (socket->front() == '/' || socket->front() == '@')) {
        notifier.socket_ = *socket;
    }
    const auto& usec = settings.watchdog_usec;
    if (!usec) {
        return notifier;
    }
    if (const auto& pid = settings.watchdog_pid) {
        auto parsed = parse_decimal<long>(*pid);
        if (!parsed || *parsed != own_pid) {
            return notifier;
        }
    }
    // The interval is used in nanoseconds: a value that does not fit them
    // would wrap into a negative or tiny interval.
    constexpr std::int64_t kMostMicroseconds =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::nanoseconds::max())
            .count();
    if (auto parsed = parse_decimal<std::int64_t>(*usec);
        parsed && *parsed > 0 && *parsed <= kMostMicroseconds) {
        notifier.watchdog_ = std::chrono::microseconds(*parsed);
    }
    return notifier;
}

std::optional<std::chrono::microseconds> Notifier::ping_interval() const {
    if (!watchdog_) {
        return std::nullopt;
    }
    return std::max<std::chrono::microseconds>(*watchdog_ / 2, kMinPingInterval);
}

std::expected<void, IoError> Notifier::notify(std::string_view message) const {
    if (socket_.empty()) {
        return {};
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_.size() >= sizeof(address.sun_path)) {
        return std::unexpected(IoError::from_errno(ENAMETOOLONG));
    }
    std::memcpy(address.sun_path, socket_.data(), socket_.size());
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_.size());
    if (socket_.front() == '@') {
        address.sun_path[0] = '\0';  // an abstract name: no terminating NUL counts
    } else {
        length += 1;
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        return std::unexpected(IoError::from_errno(errno));
    }
    // Never waits: a manager that reads nothing makes the queue full, and a
    // message that cannot go at once is dropped (EAGAIN) rather than stop
    // the thread that sends it, a logging one perhaps.
    const ssize_t sent =
        ::sendto(fd.get(), message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&address), length);
    if (sent < 0) {
        return std::unexpected(IoError::from_errno(errno));
    }
    return {};
}

std::string status_message(std::string_view text) {
    std::string message = "STATUS=";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        message.push_back(byte < 0x20 || byte == 0x7f ? ' ' : c);
    }
    return message;
}

bool is_journal_stream(const std::optional<std::string>& journal_stream, int fd) {
    if (!journal_stream) {
        return false;
    }
    const std::string_view text = *journal_stream;
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    auto device = parse_decimal<std::uint64_t>(text.substr(0, colon));
    auto inode = parse_decimal<std::uint64_t>(text.substr(colon + 1));
    struct stat status {};
    if (!device || !inode || ::fstat(fd, &status) != 0) {
        return false;
    }
    return static_cast<std::uint64_t>(status.st_dev) == *device &&
           static_cast<std::uint64_t>(status.st_ino) == *inode;
}

}  // namespace zelvo_platform::service_manager
