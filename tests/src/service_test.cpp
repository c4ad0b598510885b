#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <stop_token>
#include <vector>

#include "config.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "service.hpp"
#include "stats/packages.hpp"
#include "support/http_server.hpp"
#include "support/test_support.hpp"

namespace {

using namespace zelvo_system_stats;

SystemPackages inventory(std::vector<std::string> names) {
    SystemPackages packages;
    for (auto& name : names) {
        packages.packages.push_back({name, "1.0", "/var/lib/dpkg"});
    }
    return packages;
}

// Package cycles driven by scripted steps: what each step answers, and what
// reached the service.
struct ScriptedSteps {
    std::expected<SystemPackages, ErrorText> listing = inventory({"a"});
    bool token_fails = false;
    bool submit_fails = false;
    bool submit_throws = false;
    std::vector<SystemPackages> submitted;
    int tokens = 0;

    PackageCycleSteps steps() {
        return PackageCycleSteps{
            [this] { return listing; },
            [this]() -> std::expected<std::string, ErrorText> {
                ++tokens;
                if (token_fails) {
                    return std::unexpected("Device related request error: refused");
                }
                return "token-" + std::to_string(tokens);
            },
            [this](const std::string&,
                   const SystemPackages& packages) -> std::expected<void, ErrorText> {
                if (submit_throws) {
                    throw std::runtime_error("connection pool exhausted");
                }
                if (submit_fails) {
                    return std::unexpected("HTTP status server error (503 Service Unavailable)");
                }
                submitted.push_back(packages);
                return {};
            },
        };
    }
};

TEST(PackageCycle, UnchangedInventorySendsNothing) {
    PackageState state;
    state.packages = inventory({"a"});
    ScriptedSteps script;
    EXPECT_EQ(run_package_cycle(state, script.steps()), PackageCycleOutcome::Unchanged);
    EXPECT_EQ(script.tokens, 0);
    EXPECT_TRUE(script.submitted.empty());
}

TEST(PackageCycle, ReorderedInventoryIsAChange) {
    PackageState state;
    state.packages = inventory({"a", "b"});
    ScriptedSteps script;
    script.listing = inventory({"b", "a"});
    EXPECT_EQ(run_package_cycle(state, script.steps()), PackageCycleOutcome::Submitted);
    EXPECT_EQ(state.packages, inventory({"b", "a"}));
}

TEST(PackageCycle, FailedStepsKeepTheKnownInventoryUntilASubmissionSucceeds) {
    const struct {
        const char* name;
        bool listing_fails;
        bool token_fails;
        bool submit_fails;
        PackageCycleOutcome outcome;
    } cases[] = {
        {"listing fails", true, false, false, PackageCycleOutcome::ListingFailed},
        {"token fails", false, true, false, PackageCycleOutcome::TokenFailed},
        {"service answers with an error status", false, false, true,
         PackageCycleOutcome::SubmitFailed},
    };
    for (const auto& c : cases) {
        PackageState state;
        state.packages = inventory({"a"});
        ScriptedSteps script;
        script.listing = c.listing_fails
                             ? std::expected<SystemPackages, ErrorText>(std::unexpected("exit 100"))
                             : inventory({"a", "new"});
        script.token_fails = c.token_fails;
        script.submit_fails = c.submit_fails;
        EXPECT_EQ(run_package_cycle(state, script.steps()), c.outcome) << c.name;
        EXPECT_EQ(state.packages, inventory({"a"})) << c.name;

        // The next tick, with everything working again, submits the change.
        script.listing = inventory({"a", "new"});
        script.token_fails = false;
        script.submit_fails = false;
        EXPECT_EQ(run_package_cycle(state, script.steps()), PackageCycleOutcome::Submitted)
            << c.name;
        EXPECT_EQ(state.packages, inventory({"a", "new"})) << c.name;
        ASSERT_EQ(script.submitted.size(), 1u) << c.name;
    }
}

TEST(PackageCycle, NothingKnownYetMeansTheFirstListingIsSubmitted) {
    PackageState state;  // the start-up submission failed
    ScriptedSteps script;
    EXPECT_EQ(run_package_cycle(state, script.steps()), PackageCycleOutcome::Submitted);
    EXPECT_EQ(script.submitted, std::vector<SystemPackages>{inventory({"a"})});
}

// Start-up against a loopback provider whose directory gives the statistics
// service a host name holding user-info: bearer tokens must never go there.
TEST(ServiceStartup, ADirectoryHostNameWithUserInfoEndsStartUpWithItsReport) {
    using zelvo_test::CannedResponse;
    using zelvo_test::json_response;
    using zelvo_test::RecordedRequest;
    zelvo_test::ScopedEnv env;
    zelvo_test::TempDir dir;
    // Should start-up go past the directory, it ends at once instead of
    // reaching the service: no package tool can be found and only the first
    // token is given out.
    env.set("PATH", dir.path().string());
    std::atomic<int> tokens = 0;
    std::string issuer;
    zelvo_test::TestServer provider([&](const RecordedRequest& request) -> CannedResponse {
        if (request.target == "/oidc/.well-known/openid-configuration") {
            return json_response(R"({"issuer":")" + issuer + R"(","authorization_endpoint":")" +
                                 issuer + R"(/auth","jwks_uri":")" + issuer +
                                 R"(/jwks","token_endpoint":")" + issuer +
                                 R"(/token","response_types_supported":["code"],)"
                                 R"("subject_types_supported":["public"],)"
                                 R"("id_token_signing_alg_values_supported":["RS256"]})");
        }
        if (request.target == "/oidc/jwks") {
            return json_response(R"({"keys":[]})");
        }
        if (request.target == "/oidc/token") {
            return ++tokens == 1 ? json_response(R"({"access_token":"t","token_type":"bearer"})")
                                 : json_response("{}", 500);
        }
        return json_response(
            R"({"applications":[{"id":"1","type":"server","name":"Stats",)"
            R"("hostname":"stats.example@evil.example","client_identifier":"stats-api"}],)"
            R"("total":1})");
    });
    issuer = provider.url("/oidc");

    // A key that others may read is used, with a warning.
    const auto key = dir.write(
        "private.pem", zelvo_test::read_file(zelvo_test::fixture("identity/rsa_pkcs1.pem")));
    ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
    zelvo_platform::log::install({zelvo_platform::log::LevelFilter::Warn, false});
    const ZelvoSystemStatsConfig config{
        .client_id = *zelvo_platform::Uuid::parse("3f1e2d4c-5b6a-4789-8abc-def012345678"),
        .issuer_url = issuer,
        .private_key_path = key.string(),
    };

    testing::internal::CaptureStdout();
    const StartupFailure failure = run_service(config);
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(failure.step, StartupStep::FindStatsService);
    EXPECT_EQ(failure.report,
              "InvalidHostname { hostname: \"stats.example@evil.example\", reason: \"it holds "
              "user-info (@)\" }");
    EXPECT_NE(out.find(" [WARN] Device key file " + key.string() +
                       " is open to more than its owner: its group and others can read it (mode "
                       "0644)\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(tokens, 1);
}

// A clock that only moves when told to: sleeping jumps to the deadline.
class FakeClock final : public zelvo_platform::MonotonicClock {
  public:
    time_point now() const override { return now_; }
    void sleep_until(time_point deadline) const override {
        if (deadline > now_) {
            now_ = deadline;
        }
    }
    void advance(std::chrono::seconds by) { now_ += by; }

  private:
    mutable time_point now_{};
};

// Error lines of the agent, as a task writes them, caught on standard error.
std::string error_lines_of(const std::function<void()>& run) {
    // The same filter as the other tests of this program that read log lines.
    zelvo_platform::log::install({zelvo_platform::log::LevelFilter::Warn, false});
    testing::internal::CaptureStderr();
    run();
    return testing::internal::GetCapturedStderr();
}

TEST(PeriodicTask, AnExceptionEndsOnlyItsCycle) {
    struct Case {
        const char* name;
        std::function<void()> fault;
        const char* text;
    };
    const Case cases[] = {
        {"a standard exception", [] { throw std::runtime_error("disk on fire"); }, "disk on fire"},
        {"anything else thrown", [] { throw 42; }, "unknown exception"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        std::stop_source stop;
        std::vector<FakeClock::time_point> cycles;
        const std::string errors = error_lines_of([&] {
            run_periodic_task(
                clock, kPackagePeriod, kPackageTaskPrefix,
                [&] {
                    cycles.push_back(clock.now());
                    if (cycles.size() == 1) {
                        c.fault();
                    }
                    if (cycles.size() == 3) {
                        stop.request_stop();
                    }
                },
                stop.get_token());
        });
        // The task went on at its next ticks, on the grid.
        ASSERT_EQ(cycles.size(), 3u);
        EXPECT_EQ(cycles[2] - cycles[0], 2 * kPackagePeriod);
        EXPECT_NE(errors.find(std::string(" [ERROR] Package task: cycle ended by an exception: ") +
                              c.text + "\n"),
                  std::string::npos)
            << errors;
    }
}

// A machine whose package manager is a script: its listing comes from a
// file, each run is recorded, and it can be made to fail. Debian: a marker,
// a fake `apt` and dpkg's folder; Guix: a fake `guix` and a profile whose
// links lead to numbered generations.
enum class System { Debian, Guix };

class FakeMachine {
  public:
    explicit FakeMachine(System system) : system_(system) {
        const std::string root = dir_.path().string();
        const std::string record = "echo \"$*\" >> '" + root + "/runs'\n";
        const std::string failing = "if [ -e '" + root + "/failing' ]; then\n" +
                                    "  echo 'E: Could not get lock' >&2; exit 100\nfi\n";
        if (system == System::Debian) {
            dir_.write("etc/debian_version", "12.11\n");
            dir_.write("dpkg/status", "Package: a\n");
            // The journal folder as dpkg left it long ago, so that a new
            // entry shows in its times whatever their granularity.
            std::filesystem::create_directories(admin_dir() / "updates");
            const struct timespec long_ago[2] = {{0, UTIME_OMIT}, {1'600'000'000, 0}};
            ::utimensat(AT_FDCWD, (admin_dir() / "updates").c_str(), long_ago, 0);
            dir_.write(
                "bin/apt",
                "#!/bin/sh\n" + record + failing + "echo Listing...\ncat '" + root + "/listing'\n",
                true);
        } else {
            std::filesystem::create_directories(dir_.path() / "home");
            std::filesystem::create_directories(dir_.path() / "profiles");
            switch_generation();
            std::filesystem::create_symlink(dir_.path() / "profiles/guix-profile",
                                            dir_.path() / "home/.guix-profile");
            dir_.write(
                "bin/guix",
                "#!/bin/sh\n" + record +
                    "if [ \"$1\" = --version ]; then echo 'guix (GNU Guix) 1.4.0'; exit; fi\n" +
                    failing + "cat '" + root + "/listing'\n",
                true);
        }
        add_to_listing("a");
    }

    PackageSources sources() const {
        return {dir_.path() / "etc/debian_version", (dir_.path() / "bin").string()};
    }
    PackageWatchPaths watch_paths() const {
        return {dir_.path() / "etc/debian_version", admin_dir(), dir_.path() / "home"};
    }
    std::filesystem::path admin_dir() const { return dir_.path() / "dpkg"; }

    // What the listing command shows from now on: the packages so far and `name`.
    void add_to_listing(const std::string& name) {
        names_.push_back(name);
        std::string listing;
        for (const std::string& n : names_) {
            listing += system_ == System::Debian
                           ? n + "/stable,now 1.0 amd64 [installed]\n"
                           : n + "\t1.0\tout\t/gnu/store/0123-" + n + "-1.0\n";
        }
        dir_.write("listing", listing);
    }
    // What the listing shows, as the agent reads it.
    SystemPackages inventory() const {
        SystemPackages packages;
        for (const std::string& n : names_) {
            packages.packages.push_back(
                {n, "1.0",
                 system_ == System::Debian ? "/var/lib/dpkg" : "/gnu/store/0123-" + n + "-1.0"});
        }
        return packages;
    }

    // dpkg ends a change by renaming a new status file into place.
    void replace_status() const {
        dir_.write("dpkg/status.new", "Package: a\nPackage: b\n");
        std::filesystem::rename(admin_dir() / "status.new", admin_dir() / "status");
    }
    // While dpkg works, each step adds an entry to its journal.
    void add_journal_entry() const { dir_.write("dpkg/updates/0000", "Package: b\n"); }
    // Guix makes a new generation and points the profile at it.
    void switch_generation() {
        ++generation_;
        const auto profiles = dir_.path() / "profiles";
        const auto item = dir_.path() / "store" / (std::to_string(generation_) + "-profile");
        const std::string link = "guix-profile-" + std::to_string(generation_) + "-link";
        std::filesystem::create_directories(item);
        std::filesystem::create_symlink(item, profiles / link);
        std::filesystem::create_symlink(link, profiles / "guix-profile.new");
        std::filesystem::rename(profiles / "guix-profile.new", profiles / "guix-profile");
    }

    void listing_fails(bool fails) const {
        if (fails) {
            dir_.write("failing", "");
        } else {
            std::filesystem::remove(dir_.path() / "failing");
        }
    }
    // How often the listing command ran (not counting guix's version check).
    int listings() const {
        int count = 0;
        const std::string runs = zelvo_test::read_file(dir_.path() / "runs");
        for (std::string_view line :
             zelvo_platform::split_lines(runs, zelvo_platform::CarriageReturns::BeforeLineFeed)) {
            count += line.find("list") != std::string_view::npos ? 1 : 0;
        }
        return count;
    }

  private:
    System system_;
    zelvo_test::TempDir dir_;
    std::vector<std::string> names_;
    int generation_ = 0;
};

// The package task on a fake machine, its state holding the start-up
// inventory, driven tick by tick on a fake clock and guarded as the task
// guards its cycles.
class WatchedPackageTask {
  public:
    explicit WatchedPackageTask(System system = System::Debian)
        : machine(system), watch_(machine.watch_paths(), clock_) {
        state.packages = machine.inventory();
    }

    // The next tick: the first at once, then one period after the last.
    // Empty when the cycle ended by an exception.
    std::optional<PackageCycleOutcome> tick() {
        if (ticks_++ > 0) {
            clock_.advance(kPackagePeriod);
        }
        PackageCycleSteps steps = script.steps();
        steps.list = [this]() -> std::expected<SystemPackages, ErrorText> {
            auto listed = get_installed_packages(machine.sources());
            if (!listed) {
                return std::unexpected(listed.error().display());
            }
            return std::move(*listed);
        };
        std::optional<PackageCycleOutcome> outcome;
        run_cycle_guarded(kPackageTaskPrefix,
                          [&] { outcome = run_package_cycle(state, steps, watch_); });
        return outcome;
    }

    FakeMachine machine;
    PackageState state;
    ScriptedSteps script;

  private:
    FakeClock clock_;
    PackageWatch watch_;
    int ticks_ = 0;
};

TEST(WatchedPackageTask, AChangeIsSeenAtTheNextTick) {
    struct Case {
        const char* name;
        System system;
        std::function<void(FakeMachine&)> change;
    };
    const Case cases[] = {
        {"dpkg replaced its status file", System::Debian,
         [](FakeMachine& m) { m.replace_status(); }},
        {"dpkg's journal has a new entry", System::Debian,
         [](FakeMachine& m) { m.add_journal_entry(); }},
        {"guix made a new generation", System::Guix, [](FakeMachine& m) { m.switch_generation(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WatchedPackageTask task(c.system);
        EXPECT_EQ(task.tick(), PackageCycleOutcome::Unchanged);  // start-up: lists
        EXPECT_EQ(task.tick(), PackageCycleOutcome::Unchanged);  // nothing changed: does not
        EXPECT_EQ(task.machine.listings(), 1);

        task.machine.add_to_listing("b");
        c.change(task.machine);
        EXPECT_EQ(task.tick(), PackageCycleOutcome::Submitted);
        EXPECT_EQ(task.machine.listings(), 2);
        EXPECT_EQ(task.script.submitted, std::vector<SystemPackages>{task.machine.inventory()});

        EXPECT_EQ(task.tick(), PackageCycleOutcome::Unchanged);
        EXPECT_EQ(task.machine.listings(), 2);
    }
}

TEST(WatchedPackageTask, AnUnchangedMachineListsOnceAnHour) {
    WatchedPackageTask task;
    std::vector<int> listing_ticks;
    for (int tick = 0; tick <= 125; ++tick) {
        const int before = task.machine.listings();
        EXPECT_EQ(task.tick(), PackageCycleOutcome::Unchanged) << "tick " << tick;
        if (task.machine.listings() != before) {
            listing_ticks.push_back(tick);
        }
    }
    // Start-up, then 60 and 120 minutes after it.
    EXPECT_EQ(listing_ticks, (std::vector<int>{0, 60, 120}));
    EXPECT_EQ(task.script.tokens, 0);
}

TEST(WatchedPackageTask, AFailedCycleListsAgainAtTheNextTick) {
    struct Case {
        const char* name;
        std::function<void(WatchedPackageTask&, bool)> fail;
        std::optional<PackageCycleOutcome> outcome;
    };
    const Case cases[] = {
        {"listing fails", [](WatchedPackageTask& t, bool on) { t.machine.listing_fails(on); },
         PackageCycleOutcome::ListingFailed},
        {"token fails", [](WatchedPackageTask& t, bool on) { t.script.token_fails = on; },
         PackageCycleOutcome::TokenFailed},
        {"submission fails", [](WatchedPackageTask& t, bool on) { t.script.submit_fails = on; },
         PackageCycleOutcome::SubmitFailed},
        {"submission throws", [](WatchedPackageTask& t, bool on) { t.script.submit_throws = on; },
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WatchedPackageTask task;
        EXPECT_EQ(task.tick(), PackageCycleOutcome::Unchanged);

        // A change, whose cycle fails.
        task.machine.add_to_listing("b");
        task.machine.replace_status();
        c.fail(task, true);
        EXPECT_EQ(task.tick(), c.outcome);
        EXPECT_EQ(task.machine.listings(), 2);

        // Nothing changed since, but the change has not reached the service.
        c.fail(task, false);
        EXPECT_EQ(task.tick(), PackageCycleOutcome::Submitted);
        EXPECT_EQ(task.machine.listings(), 3);
        EXPECT_EQ(task.script.submitted, std::vector<SystemPackages>{task.machine.inventory()});

        EXPECT_EQ(task.tick(), PackageCycleOutcome::Unchanged);
        EXPECT_EQ(task.machine.listings(), 3);
    }
}

TEST(WatchedPackageTask, AnInventoryTheServiceLacksIsListedUntilSubmitted) {
    WatchedPackageTask task;
    task.state.packages.reset();  // the start-up submission failed
    task.script.submit_fails = true;
    EXPECT_EQ(task.tick(), PackageCycleOutcome::SubmitFailed);
    task.script.submit_fails = false;
    EXPECT_EQ(task.tick(), PackageCycleOutcome::Submitted);
    EXPECT_EQ(task.tick(), PackageCycleOutcome::Unchanged);
    EXPECT_EQ(task.machine.listings(), 2);
    EXPECT_EQ(task.script.submitted, std::vector<SystemPackages>{task.machine.inventory()});
}

TEST(WatchedPackageTask, WhatCannotBeExaminedIsListedEveryTick) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& admin_dir)> break_it;
        bool needs_permissions;  // root may examine anything
    };
    const Case cases[] = {
        {"no admin folder", [](const auto& dir) { std::filesystem::remove_all(dir); }, false},
        {"no status file", [](const auto& dir) { std::filesystem::remove(dir / "status"); }, false},
        {"no journal folder", [](const auto& dir) { std::filesystem::remove(dir / "updates"); },
         false},
        {"admin folder closed to the agent", [](const auto& dir) { ::chmod(dir.c_str(), 0); },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_permissions && ::geteuid() == 0) {
            continue;
        }
        WatchedPackageTask task;
        c.break_it(task.machine.admin_dir());
        for (int tick = 1; tick <= 3; ++tick) {
            EXPECT_EQ(task.tick(), PackageCycleOutcome::Unchanged);
            EXPECT_EQ(task.machine.listings(), tick);
        }
        ::chmod(task.machine.admin_dir().c_str(), 0755);
    }
}

}  // namespace
