#include "platform/service_manager.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/unique_fd.hpp"

namespace {

using zelvo_platform::io_kind_name;
using zelvo_platform::IoKind;
using zelvo_platform::UniqueFd;
using namespace zelvo_platform::service_manager;

// Binds the datagram socket the test listens on to `name` (a path, or an
// abstract name when it starts with "@").
void bind_to(const UniqueFd& fd, const std::string& name) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (name.front() == '@') {
        address.sun_path[0] = '\0';
    }
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length), 0)
        << std::strerror(errno);
}

std::string received(const UniqueFd& fd) {
    char buffer[512];
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    return n < 0 ? std::string("<nothing>") : std::string(buffer, static_cast<std::size_t>(n));
}

TEST(ServiceManagerNotifier, SendsOneDatagramToAPathOrAnAbstractName) {
    const auto folder =
        std::filesystem::temp_directory_path() / ("notify-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string names[] = {
        (folder / "notify").string(),
        "@zelvo-notify-test-" + std::to_string(::getpid()),
    };
    for (const auto& name : names) {
        UniqueFd listener(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        bind_to(listener, name);
        const auto notifier = Notifier::from_settings({.notify_socket = name}, 42);
        ASSERT_TRUE(notifier.active()) << name;
        ASSERT_TRUE(notifier.notify("READY=1\nSTATUS=up")) << name;
        EXPECT_EQ(received(listener), "READY=1\nSTATUS=up") << name;
    }
    std::filesystem::remove_all(folder);
}

// A manager that reads nothing fills the socket's queue; a message then
// fails at once instead of stopping the sender. In a child process, which an
// alarm ends should a send wait after all.
TEST(ServiceManagerNotifier, FullQueueFailsAtOnceInsteadOfWaiting) {
    const std::string name = "@zelvo-notify-full-" + std::to_string(::getpid());
    EXPECT_EXIT(
        {
            ::alarm(20);
            UniqueFd listener(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            bind_to(listener, name);
            const auto notifier = Notifier::from_settings({.notify_socket = name}, 42);
            for (int sent = 0; sent < 100'000; ++sent) {
                if (auto result = notifier.notify("WATCHDOG=1"); !result) {
                    std::fprintf(stderr, "failed after %d: %s\n", sent,
                                 std::string(io_kind_name(result.error().kind())).c_str());
                    std::_Exit(result.error().kind() == IoKind::WouldBlock ? 0 : 1);
                }
            }
            std::_Exit(2);  // the queue never filled
        },
        ::testing::ExitedWithCode(0), "failed after [0-9]+: WouldBlock");
}

TEST(ServiceManagerNotifier, WithoutASocketNothingIsSentAndNothingFails) {
    for (const char* value : {"", "relative/path", "@"}) {
        ManagerSettings settings;
        if (*value != '\0') {
            settings.notify_socket = value;
        }
        const auto notifier = Notifier::from_settings(settings, 42);
        EXPECT_FALSE(notifier.active()) << value;
        EXPECT_TRUE(notifier.notify("READY=1")) << value;
    }
}

TEST(ServiceManagerNotifier, AGoneSocketIsAnError) {
    const auto notifier =
        Notifier::from_settings({.notify_socket = "/nonexistent/zelvo-notify"}, 42);
    auto sent = notifier.notify("WATCHDOG=1");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind(), IoKind::NotFound);
}

TEST(ServiceManagerNotifier, WatchdogIntervalIsOursOnlyWhenThePidAllows) {
    const struct {
        const char* name;
        ManagerSettings settings;
        std::optional<std::int64_t> expected_usec;
        std::optional<std::int64_t> expected_ping_usec = std::nullopt;  // unchecked when absent
    } cases[] = {
        {"no watchdog", {}, std::nullopt},
        {"no pid named", {.watchdog_usec = "30000000"}, 30000000},
        {"our pid", {.watchdog_usec = "30000000", .watchdog_pid = "42"}, 30000000},
        {"another process's", {.watchdog_usec = "30000000", .watchdog_pid = "7"}, std::nullopt},
        {"a pid that is no number", {.watchdog_usec = "1", .watchdog_pid = "42x"}, std::nullopt},
        {"zero", {.watchdog_usec = "0"}, std::nullopt},
        {"not a number", {.watchdog_usec = "30s"}, std::nullopt},
        {"negative", {.watchdog_usec = "-5"}, std::nullopt},
        {"pings at half the interval", {.watchdog_usec = "30000000"}, 30000000, 15000000},
        {"one microsecond: pings at the floor", {.watchdog_usec = "1"}, 1, 100000},
        {"just above the floor", {.watchdog_usec = "200002"}, 200002, 100001},
        {"the most that counts in nanoseconds",
         {.watchdog_usec = "9223372036854775"},
         9223372036854775,
         4611686018427387},
        {"one more overflows nanoseconds", {.watchdog_usec = "9223372036854776"}, std::nullopt},
        {"about 1.8e16", {.watchdog_usec = "18000000000000000"}, std::nullopt},
        {"past 2^63", {.watchdog_usec = "9223372036854775808"}, std::nullopt},
        {"past 2^64", {.watchdog_usec = "18446744073709551616"}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto interval = Notifier::from_settings(c.settings, 42).watchdog_interval();
        ASSERT_EQ(interval.has_value(), c.expected_usec.has_value()) << c.name;
        if (interval) {
            EXPECT_EQ(interval->count(), *c.expected_usec) << c.name;
        }
        if (c.expected_ping_usec) {
            const auto ping = Notifier::from_settings(c.settings, 42).ping_interval();
            ASSERT_TRUE(ping.has_value()) << c.name;
            EXPECT_EQ(ping->count(), *c.expected_ping_usec) << c.name;
        }
    }
}

TEST(ServiceManagerStatus, ControlCharactersCannotStartAnotherAssignment) {
    EXPECT_EQ(status_message("failed\nREADY=1\x1b[31m"), "STATUS=failed READY=1 [31m");
    EXPECT_EQ(status_message("packages 12:00:01"), "STATUS=packages 12:00:01");
}

TEST(JournalStream, MatchesOnlyTheNamedDeviceAndInode) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    std::FILE* other = std::tmpfile();
    ASSERT_NE(other, nullptr);
    struct stat status {};
    ASSERT_EQ(::fstat(fileno(file), &status), 0);
    const std::string device = std::to_string(status.st_dev);
    const std::string inode = std::to_string(status.st_ino);
    const struct {
        const char* name;
        std::optional<std::string> variable;
        int fd;
        bool expected;
    } cases[] = {
        {"the named file", device + ":" + inode, fileno(file), true},
        {"another file", device + ":" + inode, fileno(other), false},
        {"unset", std::nullopt, fileno(file), false},
        {"no colon", device + inode, fileno(file), false},
        {"trailing junk", device + ":" + inode + "x", fileno(file), false},
        {"empty inode", device + ":", fileno(file), false},
        {"closed descriptor", device + ":" + inode, 1000, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_journal_stream(c.variable, c.fd), c.expected) << c.name;
    }
    std::fclose(file);
    std::fclose(other);
}

}  // namespace
