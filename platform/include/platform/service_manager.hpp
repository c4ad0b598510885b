// Talking to the service manager that started the process, by its
// notification protocol: one datagram per message to the Unix socket named
// by NOTIFY_SOCKET (a file-system path, or an abstract name when it starts
// with "@"), holding newline-separated assignments such as "READY=1",
// "WATCHDOG=1", "STATUS=..." or "EXTEND_TIMEOUT_USEC=...".
//
// Without NOTIFY_SOCKET there is nobody to tell: every call does nothing and
// succeeds, so a process started from a shell behaves as before.
//
// Also here: whether standard output or standard error is the manager's
// journal (JOURNAL_STREAM names that stream's device and inode).
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/io_error.hpp"

namespace zelvo_platform::service_manager {

// The shortest time between two watchdog pings. A manager that asks for
// less (WATCHDOG_USEC=1) gets ten pings a second, not a process spinning.
inline constexpr std::chrono::milliseconds kMinPingInterval{100};

// The manager's variables, as the environment gives them: NOTIFY_SOCKET,
// WATCHDOG_USEC and WATCHDOG_PID.
struct ManagerSettings {
    std::optional<std::string> notify_socket = std::nullopt;
    std::optional<std::string> watchdog_usec = std::nullopt;
    std::optional<std::string> watchdog_pid = std::nullopt;
};

class Notifier {
  public:
    // The socket and the watchdog interval that `settings` name.
    // WATCHDOG_USEC counts only when WATCHDOG_PID is unset or names this
    // process: a value inherited from a parent belongs to that parent.
    static Notifier from_settings(const ManagerSettings& settings, int own_pid);

    // True when NOTIFY_SOCKET names a socket.
    bool active() const { return !socket_.empty(); }

    // The interval within which the manager expects "WATCHDOG=1", when it
    // expects it at all: WATCHDOG_USEC when it is a whole number from 1 up
    // to the most microseconds that still count in nanoseconds (about 292
    // years); any other value counts as no watchdog.
    std::optional<std::chrono::microseconds> watchdog_interval() const { return watchdog_; }

    // How often to send "WATCHDOG=1": half the interval, and never more
    // often than every kMinPingInterval, whatever the manager asks.
    std::optional<std::chrono::microseconds> ping_interval() const;

    // Sends `message` as one datagram without waiting; nothing without a
    // socket. Fails with the system's error when the socket cannot be
    // reached, and with EAGAIN ("WouldBlock") when its queue is full: the
    // message is then dropped.
    std::expected<void, IoError> notify(std::string_view message) const;

  private:
    std::string socket_;
    std::optional<std::chrono::microseconds> watchdog_;
};

// A STATUS= assignment for free text: line breaks and other control
// characters become spaces (one message, one line for the status).
std::string status_message(std::string_view text);

// True when JOURNAL_STREAM ("<device>:<inode>", both decimal) names the file
// open on `fd`. False when the variable is absent or malformed, or `fd` is
// something else (a terminal, a file, a pipe).
bool is_journal_stream(const std::optional<std::string>& journal_stream, int fd);

}  // namespace zelvo_platform::service_manager
