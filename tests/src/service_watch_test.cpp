#include "service_watch.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/unique_fd.hpp"

namespace {

using namespace std::chrono_literals;
using namespace zelvo_system_stats;
using zelvo_platform::Environment;
using zelvo_platform::UniqueFd;
using zelvo_platform::service_manager::Notifier;

// The service manager's end: an abstract datagram socket.
struct Manager {
    std::string name = "@zelvo-watch-test-" + std::to_string(::getpid());
    UniqueFd fd{::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)};

    Manager() {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, name.data() + 1, name.size() - 1);
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
        // A message that does not come within this time is a failure.
        timeval limit{10, 0};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    std::string next() {
        char buffer[1024];
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        return n < 0 ? std::string("<nothing>") : std::string(buffer, static_cast<std::size_t>(n));
    }
};

const zelvo_platform::UtcTime kAt =
    std::chrono::sys_days(std::chrono::year(2026) / 12 / 16) + 17h + 40min + 2s + 500ms;

TEST(ServiceWatch, StatusNamesLastSubmissionsInventoryAndLastError) {
    Manager manager;
    const auto notifier =
        Notifier::from_environment(Environment::from_map({{"NOTIFY_SOCKET", manager.name}}), 1);
    const zelvo_platform::SteadyClock clock;
    ServiceWatch watch(notifier, clock, [] { return kAt; });

    EXPECT_EQ(watch.status(),
              "last submissions (UTC): packages never, performance never, specs never; inventory: "
              "not submitted; waiting performance records: 0; last error: none");
    watch.submitted(SubmissionKind::Packages);
    EXPECT_EQ(manager.next(),
              "STATUS=last submissions (UTC): packages 2026-12-16 17:40:02, performance never, "
              "specs never; inventory: not submitted; waiting performance records: 0; last error: "
              "none");
    watch.inventory_known(312);
    watch.submitted(SubmissionKind::Specs);
    watch.records_waiting(7);
    watch.error_logged("Failed to submit performance metrics: error sending request\nfor url");
    manager.next();
    manager.next();
    manager.next();
    EXPECT_EQ(manager.next(),
              "STATUS=last submissions (UTC): packages 2026-12-16 17:40:02, performance never, "
              "specs 2026-12-16 17:40:02; inventory: 312 packages; waiting performance records: "
              "7; last error: Failed to submit performance metrics: error sending request for url");
    watch.error_logged(std::string(300, 'e'));
    EXPECT_EQ(manager.next().size(), std::string("STATUS=").size() + watch.status().size());
    EXPECT_TRUE(watch.status().ends_with("last error: " + std::string(200, 'e') + "..."));
}

TEST(ServiceWatch, ReadyOnceStartedThenWatchdogPingsWhileTheTasksProgress) {
    Manager manager;
    const auto notifier = Notifier::from_environment(
        Environment::from_map({{"NOTIFY_SOCKET", manager.name}, {"WATCHDOG_USEC", "100000"}}), 1);
    const zelvo_platform::SteadyClock clock;
    ServiceWatch watch(notifier, clock, [] { return kAt; });
    watch.started();
    EXPECT_EQ(manager.next(),
              "READY=1\nSTATUS=last submissions (UTC): packages never, performance never, specs "
              "never; inventory: not submitted; waiting performance records: 0; last error: none");
    EXPECT_EQ(manager.next(), "WATCHDOG=1");
    EXPECT_EQ(manager.next(), "WATCHDOG=1");
}

}  // namespace
