#include "service_watch.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.hpp"
#include "platform/text.hpp"
#include "platform/unique_fd.hpp"
#include "support/fake_clock.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace zelvo_system_stats;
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
    // What came and was not read yet, without waiting.
    std::vector<std::string> pending() {
        std::vector<std::string> messages;
        char buffer[1024];
        for (ssize_t n; (n = ::recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT)) >= 0;) {
            messages.emplace_back(buffer, static_cast<std::size_t>(n));
        }
        return messages;
    }
};

const zelvo_platform::UtcTime kAt =
    std::chrono::sys_days(std::chrono::year(2026) / 12 / 16) + 17h + 40min + 2s + 500ms;

TEST(ServiceWatch, StatusNamesLastSubmissionsInventoryAndLastError) {
    Manager manager;
    const auto notifier = Notifier::from_settings({.notify_socket = manager.name}, 1);
    const zelvo_platform::SteadyClock clock;
    ServiceWatch watch(notifier, clock, [] { return kAt; });

    EXPECT_EQ(watch.status(),
              "last submissions (UTC): packages never, performance never, specs never; inventory: "
              "not submitted; waiting performance records: 0; last error: none");
    watch.submitted(SubmissionKind::StartupInventory);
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

// The error is cut to 200 bytes between characters, never inside one: the
// service manager drops a status that is not valid UTF-8.
TEST(ServiceWatch, LastErrorIsCutBetweenCharacters) {
    const struct {
        const char* name;
        std::string message;
        std::string shown;
    } cases[] = {
        {"a two-byte character across byte 200", std::string(199, 'e') + "\u00e9tat",
         std::string(199, 'e') + "..."},
        {"a four-byte character ending at byte 200", std::string(196, 'e') + "\U0001F600x",
         std::string(196, 'e') + "\U0001F600..."},
        {"a three-byte character from byte 199", std::string(198, 'e') + "\u20ac\u20ac",
         std::string(198, 'e') + "..."},
        {"exactly 200 bytes are kept whole", std::string(198, 'e') + "\u00e9",
         std::string(198, 'e') + "\u00e9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const zelvo_platform::SteadyClock clock;
        const auto notifier = Notifier::from_settings({}, 1);
        ServiceWatch watch(notifier, clock, [] { return kAt; });
        watch.error_logged(c.message);
        const std::string status = watch.status();
        EXPECT_TRUE(status.ends_with("last error: " + c.shown)) << status;
        EXPECT_TRUE(zelvo_platform::is_valid_utf8(status));
    }
}

TEST(ServiceWatch, ReadyWithTheFirstStageThenWatchdogPings) {
    Manager manager;
    const auto notifier =
        Notifier::from_settings({.notify_socket = manager.name, .watchdog_usec = "100000"}, 1);
    const zelvo_platform::SteadyClock clock;
    ServiceWatch watch(notifier, clock, [] { return kAt; });
    watch.ready(discovery_stage("https://id.example.org"));
    EXPECT_EQ(manager.next(), "READY=1\nSTATUS=discovering the provider at https://id.example.org");
    EXPECT_EQ(manager.next(), "WATCHDOG=1");
    EXPECT_EQ(manager.next(), "WATCHDOG=1");
}

// A manager whose queue is full when the agent is ready, and that reads it
// only 3 s later, still hears "READY=1" with the status, and the first
// failure is a warning.
// "READY=1" is tried again for as long as the unit gives start-up: a
// shorter retry gives up on a manager that would still take it, a longer one
// outlives the manager's patience.
TEST(ServiceWatch, ReadyIsTriedForTheUnitsStartTimeout) {
    const auto unit = zelvo_test::read_file(std::filesystem::path(ZELVO_FIXTURES_DIR) /
                                            "../../packaging/zelvo-system-stats.service.in");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(unit, found, std::regex(R"(\nTimeoutStartSec=(\d+)\n)")));
    EXPECT_EQ(std::stoll(found[1].str()), kReadyRetryLimit.count());
}

TEST(ServiceWatch, ReadyIsSentAgainUntilTheManagerTakesIt) {
    Manager manager;
    const auto notifier = Notifier::from_settings({.notify_socket = manager.name}, 1);
    std::size_t queued = 0;
    while (notifier.notify("FILLER=1")) {
        ++queued;
    }
    ASSERT_GT(queued, 0u);
    zelvo_platform::log::install({zelvo_platform::log::LevelFilter::Warn, false});
    testing::internal::CaptureStdout();
    const zelvo_platform::SteadyClock clock;
    ServiceWatch watch(notifier, clock, [] { return kAt; });
    watch.ready(discovery_stage("https://id.example.org"));
    std::this_thread::sleep_for(3s);

    // Whatever comes after the filler, up to READY=1 or three reads that
    // each waited 10 s in vain.
    std::vector<std::string> received = manager.pending();
    for (int empty = 0; empty < 3 && (received.empty() || !received.back().starts_with("READY"));) {
        std::string next = manager.next();
        if (next == "<nothing>") {
            ++empty;
        } else {
            received.push_back(std::move(next));
        }
    }
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_GE(received.size(), queued);
    EXPECT_EQ(std::count(received.begin(), received.end(), "FILLER=1"),
              static_cast<std::ptrdiff_t>(queued));
    EXPECT_EQ(received.back(),
              "READY=1\nSTATUS=discovering the provider at https://id.example.org");
    const std::string warning =
        "[WARN] Cannot tell the service manager yet that the agent is ready";
    EXPECT_NE(out.find(warning), std::string::npos) << out;
    EXPECT_EQ(out.find(warning), out.rfind(warning)) << out;
}

// Start-up on a clock the test moves, with a watchdog of 20 s (a ping due
// every 10 s): the status follows the stages, the pings go on while the
// stage under way is within its limit and stop past it, then the periodic
// tasks' rule takes over.
TEST(ServiceWatch, DuringStartUpTheWatchdogIsFedWhileTheStageIsWithinItsLimit) {
    Manager manager;
    const auto notifier =
        Notifier::from_settings({.notify_socket = manager.name, .watchdog_usec = "20000000"}, 1);
    zelvo_test::FakeClock clock(zelvo_test::FakeClock::Sleeps::Wait);
    ServiceWatch watch(notifier, clock, [] { return kAt; });
    // Error lines are written (and heard by the watch) whatever ran before.
    zelvo_platform::log::install({zelvo_platform::log::LevelFilter::Warn, false});
    testing::internal::CaptureStderr();
    // Moves the clock by ten seconds, a watchdog step, and gives what the
    // manager received once the watchdog has looked.
    auto ten_seconds_later = [&] {
        clock.advance(10s);
        EXPECT_TRUE(clock.wait_for_idle_sleepers(1));
        return manager.pending();
    };
    using Messages = std::vector<std::string>;

    // A splay of 95 s: its stage may last 95 s plus the margin, 105 s.
    watch.ready(start_splay_stage(95s));
    EXPECT_TRUE(clock.wait_for_idle_sleepers(1));
    EXPECT_EQ(manager.pending(), Messages{"READY=1\nSTATUS=waiting 95 s (start splay)"});
    for (int step = 1; step <= 10; ++step) {
        EXPECT_EQ(ten_seconds_later(), Messages{"WATCHDOG=1"}) << step * 10 << " s";
    }
    // 110 s: the stage is past its limit.
    EXPECT_EQ(ten_seconds_later(),
              Messages{"STATUS=waiting 95 s (start splay); last error: Start-up has been waiting "
                       "95 s (start splay) for 110 s, past its limit of 105 s; the service "
                       "manager's watchdog is no longer fed"});
    EXPECT_EQ(ten_seconds_later(), Messages{});
    // The next stage: pings again.
    watch.startup_stage(token_stage());
    EXPECT_TRUE(manager.next().starts_with("STATUS=getting a token; last error: Start-up has"));
    EXPECT_EQ(ten_seconds_later(), Messages{"WATCHDOG=1"});

    // Start-up done: today's line, and the tasks' rule (a task stuck for
    // its period plus its longest cycle stops the pings).
    watch.started();
    EXPECT_TRUE(manager.next().starts_with("STATUS=last submissions (UTC): packages never"));
    EXPECT_EQ(ten_seconds_later(), Messages{"WATCHDOG=1"});
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("Start-up has been waiting 95 s (start splay) for 110 s"),
              std::string::npos)
        << errors;
}

}  // namespace
