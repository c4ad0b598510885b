// The package task's cycles: scripted steps, and the task on a fake machine
// whose package manager is a script, driven tick by tick on a fake clock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <expected>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "schedule.hpp"
#include "scripted_machine.hpp"
#include "service_cycles.hpp"
#include "src/stats/machine_paths.hpp"
#include "stats/package_watch.hpp"
#include "stats/packages.hpp"
#include "support/fake_clock.hpp"

namespace {

using namespace zelvo_system_stats;
using zelvo_test::FakeClock;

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

// The package task on a fake machine, its state holding the start-up
// inventory, driven tick by tick on a fake clock and guarded as the task
// guards its cycles.
class WatchedPackageTask {
  public:
    explicit WatchedPackageTask(System system = System::Debian)
        : machine(system), watch_(watch_paths(machine), machine.debian_marker(), clock_) {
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

    ScriptedMachine machine;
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
        std::function<void(ScriptedMachine&)> change;
    };
    const Case cases[] = {
        {"dpkg replaced its status file", System::Debian,
         [](ScriptedMachine& m) { m.replace_status(); }},
        {"dpkg's journal has a new entry", System::Debian,
         [](ScriptedMachine& m) { m.add_journal_entry(); }},
        {"guix made a new generation", System::Guix,
         [](ScriptedMachine& m) { m.switch_generation(); }},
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

TEST(WatchedPackageTask, AnUnchangedMachineListsOnceADay) {
    WatchedPackageTask task;
    const int day = 24 * 60;  // in ticks of one minute
    std::vector<int> listing_ticks;
    for (int tick = 0; tick <= 2 * day + 5; ++tick) {
        const int before = task.machine.listings();
        EXPECT_EQ(task.tick(), PackageCycleOutcome::Unchanged) << "tick " << tick;
        if (task.machine.listings() != before) {
            listing_ticks.push_back(tick);
        }
    }
    // Start-up, then one and two days after it.
    EXPECT_EQ(listing_ticks, (std::vector<int>{0, day, 2 * day}));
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
