#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <vector>

#include "config.hpp"
#include "platform/environment.hpp"
#include "platform/log.hpp"
#include "platform/monotonic_clock.hpp"
#include "platform/text.hpp"
#include "service.hpp"
#include "src/stats/machine_paths.hpp"
#include "stats/packages.hpp"
#include "support/fake_clock.hpp"
#include "support/http_server.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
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

using zelvo_test::CannedResponse;
using zelvo_test::json_response;
using zelvo_test::RecordedRequest;

// A loopback identity provider: its discovery document below "/oidc" (the
// issuer taken from the Host header the agent sent), its token endpoint
// answered by `token`, and a directory that lists "stats-api" at
// `stats_hostname`.
zelvo_test::TestServer::Handler provider_handler(
    std::string stats_hostname, std::function<CannedResponse(const RecordedRequest&)> token) {
    return [stats_hostname, token](const RecordedRequest& request) -> CannedResponse {
        const std::string issuer = "http://" + request.header("host").value_or("") + "/oidc";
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
            return token(request);
        }
        if (request.target == "/applications/.well-known?limit=1000") {
            return json_response(R"({"applications":[{"id":"1","type":"server","name":"Stats",)"
                                 R"("hostname":")" +
                                 stats_hostname +
                                 R"(","client_identifier":"stats-api"}],)"
                                 R"("total":1})");
        }
        return json_response("{}", 404);
    };
}

// Start-up against a loopback provider whose directory gives the statistics
// service a host name holding user-info: bearer tokens must never go there.
TEST(ServiceStartup, ADirectoryHostNameWithUserInfoEndsStartUpWithItsReport) {
    zelvo_test::ScopedEnv env;
    zelvo_test::TempDir dir;
    // Should start-up go past the directory, it ends at once instead of
    // reaching the service: no package tool can be found and only the first
    // token is given out.
    env.set("PATH", dir.path().string());
    std::atomic<int> tokens = 0;
    zelvo_test::TestServer provider(
        provider_handler("stats.example@evil.example", [&](const RecordedRequest&) {
            return ++tokens == 1 ? json_response(R"({"access_token":"t","token_type":"bearer"})")
                                 : json_response("{}", 500);
        }));
    const std::string issuer = provider.url("/oidc");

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
    const zelvo_platform::SteadyClock clock;
    const auto outcome = run_service(config, ServiceSources{}, clock, {}, std::stop_token{});
    const std::string out = testing::internal::GetCapturedStdout();

    ASSERT_FALSE(outcome.has_value());
    const StartupFailure& failure = outcome.error();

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

// An https provider that publishes its token endpoint on http: start-up
// ends at discovery, and its report names the endpoint and the reason; no
// assertion is sent.
TEST(ServiceStartup, ATokenEndpointWeakerThanTheIssuerEndsStartUp) {
    zelvo_test::ScopedEnv env;
    zelvo_test::TempDir dir;
    const auto tls = zelvo_test::make_tls_files(dir.path() / "tls");
    zelvo_test::TestServer plain([](const RecordedRequest&) {
        return json_response(R"({"access_token":"t","token_type":"bearer"})");
    });
    const std::string token_endpoint = plain.url("/token");
    zelvo_test::TestServer provider(
        [&](const RecordedRequest& request) {
            const std::string issuer = "https://" + request.header("host").value_or("") + "/oidc";
            if (request.target == "/oidc/.well-known/openid-configuration") {
                return json_response(R"({"issuer":")" + issuer + R"(","authorization_endpoint":")" +
                                     issuer + R"(/auth","jwks_uri":")" + issuer +
                                     R"(/jwks","token_endpoint":")" + token_endpoint +
                                     R"(","response_types_supported":["code"],)"
                                     R"("subject_types_supported":["public"],)"
                                     R"("id_token_signing_alg_values_supported":["RS256"]})");
            }
            return json_response(R"({"keys":[]})");
        },
        tls);
    const auto key = dir.write(
        "private.pem", zelvo_test::read_file(zelvo_test::fixture("identity/rsa_pkcs1.pem")));
    const ZelvoSystemStatsConfig config{
        .client_id = *zelvo_platform::Uuid::parse("3f1e2d4c-5b6a-4789-8abc-def012345678"),
        .issuer_url = provider.url("/oidc"),
        .private_key_path = key.string(),
    };
    ASSERT_TRUE(config.issuer_url.starts_with("https://"));

    const zelvo_platform::SteadyClock clock;
    const auto outcome =
        run_service(config, ServiceSources{.network = zelvo_test::trusting(tls.ca_cert)}, clock, {},
                    std::stop_token{});
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().step, StartupStep::DiscoverProvider);
    EXPECT_EQ(outcome.error().report,
              "Failed to discover OIDC metadata: InsecureEndpoint { endpoint: \"token_endpoint\", "
              "url: \"" +
                  token_endpoint +
                  "\", reason: \"its scheme \\\"http\\\" is weaker than the issuer's "
                  "\\\"https\\\"\" }");
    EXPECT_TRUE(plain.requests().empty());
}

using zelvo_test::FakeClock;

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
// file, each run is recorded, and it can be made to fail. Debian: the marker,
// a fake `apt` and dpkg's folder; Guix: a fake `guix` and a profile.
enum class System { Debian, Guix };

class ScriptedMachine : public zelvo_test::FakeMachine {
  public:
    explicit ScriptedMachine(System system) : system_(system) {
        const std::string record = "echo \"$*\" >> '" + root().string() + "/runs'\n";
        const std::string failing = "if [ -e '" + root().string() + "/failing' ]; then\n" +
                                    "  echo 'E: Could not get lock' >&2; exit 100\nfi\n";
        const std::string listing = "cat '" + root().string() + "/listing'\n";
        if (system == System::Debian) {
            debian();
            dpkg("Package: a\n");
            program("apt", record + failing + "echo Listing...\n" + listing);
        } else {
            guix_profile();
            program("guix", record +
                                "if [ \"$1\" = --version ]; then echo 'guix (GNU Guix) 1.4.0'; "
                                "exit; fi\n" +
                                failing + listing);
        }
        add_to_listing("a");
    }

    PackageSources sources() const { return package_sources(*this); }

    // What the listing command shows from now on: the packages so far and `name`.
    void add_to_listing(const std::string& name) {
        names_.push_back(name);
        std::string listing;
        for (const std::string& n : names_) {
            listing += system_ == System::Debian
                           ? n + "/stable,now 1.0 amd64 [installed]\n"
                           : n + "\t1.0\tout\t/gnu/store/0123-" + n + "-1.0\n";
        }
        write("listing", listing);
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

    void replace_status() const { FakeMachine::replace_status("Package: a\nPackage: b\n"); }
    void add_journal_entry() const { FakeMachine::add_journal_entry("0000", "Package: b\n"); }
    void switch_generation() { FakeMachine::switch_generation(++generation_); }

    void listing_fails(bool fails) const {
        if (fails) {
            write("failing", "");
        } else {
            std::filesystem::remove(root() / "failing");
        }
    }
    // How often the listing command ran (not counting guix's version check).
    int listings() const {
        int count = 0;
        const std::string runs = zelvo_test::read_file(root() / "runs");
        for (std::string_view line :
             zelvo_platform::split_lines(runs, zelvo_platform::CarriageReturns::BeforeLineFeed)) {
            count += line.find("list") != std::string_view::npos ? 1 : 0;
        }
        return count;
    }

  private:
    System system_;
    std::vector<std::string> names_;
    int generation_ = 1;
};

// The package task on a fake machine, its state holding the start-up
// inventory, driven tick by tick on a fake clock and guarded as the task
// guards its cycles.
class WatchedPackageTask {
  public:
    explicit WatchedPackageTask(System system = System::Debian)
        : machine(system), watch_(watch_paths(machine), clock_) {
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

// The claims of a client assertion (the middle part of the JWT).
std::string assertion_claims(const std::string& form_body) {
    const std::string key = "client_assertion=";
    std::size_t at = form_body.find(key);
    if (at == std::string::npos) {
        return "";
    }
    at += key.size();
    const std::string jwt = form_body.substr(at, form_body.find('&', at) - at);
    const std::size_t first = jwt.find('.');
    const std::size_t second = jwt.find('.', first + 1);
    if (first == std::string::npos || second == std::string::npos) {
        return "";
    }
    return zelvo_test::base64url_decode(jwt.substr(first + 1, second - first - 1));
}

// SIGPIPE ignored while it lives, as the program sets it up.
class IgnoredSigpipe {
  public:
    IgnoredSigpipe() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &previous_);
    }
    ~IgnoredSigpipe() { sigaction(SIGPIPE, &previous_, nullptr); }
    IgnoredSigpipe(const IgnoredSigpipe&) = delete;
    IgnoredSigpipe& operator=(const IgnoredSigpipe&) = delete;

  private:
    struct sigaction previous_ {};
};

// What service mode reported of its start-up, in order: "ready: " and the
// first stage, each further stage, "started"; and how many submissions it
// reported.
class RecordedProgress final : public ServiceProgress {
  public:
    void ready(const StartupStage& first) override { add("ready: " + first.doing); }
    void startup_stage(const StartupStage& stage) override { add(stage.doing); }
    void cycle_ended(PeriodicTask) override {}
    void submitted(SubmissionKind) override { ++submissions_; }
    void inventory_known(std::size_t) override {}
    void started() override { add("started"); }

    std::vector<std::string> startup() const {
        std::lock_guard guard(lock_);
        return startup_;
    }
    int submissions() const { return submissions_; }

  private:
    void add(std::string entry) {
        std::lock_guard guard(lock_);
        startup_.push_back(std::move(entry));
    }
    mutable std::mutex lock_;
    std::vector<std::string> startup_;
    std::atomic<int> submissions_ = 0;
};

// Service mode in-process, from the identity file to the periodic work,
// against a loopback provider and statistics service, on a clock the test
// moves; ready before its start splay, then stopped.
TEST(ServiceRun, SubmitsAtStartUpAndAtEachTickUntilStopped) {
    const IgnoredSigpipe sigpipe;
    zelvo_test::ScopedEnv env;
    zelvo_test::TempDir dir;
    ScriptedMachine machine(System::Debian);

    zelvo_test::TestServer stats([](const RecordedRequest&) { return json_response("{}", 201); });
    const std::string client_id = "0f3c2a8e-5b1d-4e6f-9a7b-2c4d6e8f0a1b";
    std::atomic<int> tokens = 0;
    zelvo_test::TestServer provider(provider_handler(
        "127.0.0.1:" + std::to_string(stats.port()), [&](const RecordedRequest& request) {
            // Only a client-credentials grant with an assertion for this
            // device gets a token, a new one each time.
            if (request.body.find("grant_type=client_credentials") == std::string::npos ||
                assertion_claims(request.body).find(R"("sub":")" + client_id + '"') ==
                    std::string::npos) {
                return json_response(R"({"error":"invalid_client"})", 401);
            }
            return json_response(R"({"access_token":"token-)" + std::to_string(++tokens) +
                                 R"(","token_type":"bearer"})");
        }));

    // The identity file as enrolment writes it (the identifier in capitals),
    // naming the loopback provider, and the device's key, open to its owner
    // only.
    std::string identity_text = zelvo_test::read_file(zelvo_test::fixture("identity/device.yml"));
    const std::string enrolled_host = "host: https://id.example.org\n";
    ASSERT_NE(identity_text.find(enrolled_host), std::string::npos);
    identity_text.replace(identity_text.find(enrolled_host), enrolled_host.size(),
                          "host: " + provider.url() + "\n");
    const auto identity = dir.write("device.yml", identity_text);
    const auto key = dir.write(
        "private.pem", zelvo_test::read_file(zelvo_test::fixture("identity/rsa_pkcs1.pem")));
    ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
    const auto config = get_config(zelvo_platform::Environment::from_map({
        {"DEVICE_CONFIG_PATH", identity.string()},
        {"PRIVATE_KEY_PATH", key.string()},
    }));
    ASSERT_TRUE(config.has_value()) << config.error().diagnostic();

    const ServiceSources sources{
        .host = {zelvo_test::fixture("stats/x86-swap/proc"),
                 zelvo_test::fixture("stats/x86-swap/sys")},
        .packages = machine.sources(),
        .package_watch = watch_paths(machine),
    };
    FakeClock clock(FakeClock::Sleeps::Wait);
    std::stop_source stop;
    std::optional<std::expected<void, StartupFailure>> outcome;
    RecordedProgress progress;
    std::jthread service(
        [&] { outcome = run_service(*config, sources, clock, 123s, stop.get_token(), progress); });

    // Ready at once; the start splay holds back every request.
    ASSERT_TRUE(clock.wait_for_idle_sleepers(1));
    EXPECT_EQ(progress.startup(), (std::vector<std::string>{"ready: waiting 123 s (start splay)"}));
    EXPECT_TRUE(provider.requests().empty());
    clock.advance(123s);

    // The start-up inventory first; then, at about the same time, the first
    // performance figures and the system specs.
    ASSERT_TRUE(stats.wait_for_requests(3, std::chrono::seconds(30)));
    // Idle: the main task, the performance task (until 300 s) and the
    // package task (until 60 s, its first check found nothing new).
    ASSERT_TRUE(clock.wait_for_idle_sleepers(3));
    std::vector<RecordedRequest> submitted = stats.requests();
    ASSERT_EQ(submitted.size(), 3u);
    EXPECT_EQ(submitted[0].target, "/v1/a/stats/software");
    EXPECT_NE(submitted[0].body.find(R"("name":"a")"), std::string::npos) << submitted[0].body;
    std::multiset<std::string> next_two = {submitted[1].target, submitted[2].target};
    EXPECT_EQ(next_two,
              (std::multiset<std::string>{"/v1/a/stats/performance", "/v1/a/stats/properties"}));
    EXPECT_EQ(progress.startup(), (std::vector<std::string>{
                                      "ready: waiting 123 s (start splay)",
                                      "discovering the provider at " + config->issuer_url,
                                      "getting a token",
                                      "looking up the statistics service",
                                      "listing packages",
                                      "getting a token",
                                      "submitting the package inventory",
                                      "submitting the hardware properties",
                                      "started",
                                  }));
    EXPECT_EQ(progress.submissions(), 3);
    for (const RecordedRequest& request : submitted) {
        if (request.target == "/v1/a/stats/properties") {
            EXPECT_NE(request.body.find("Intel(R) Core(TM) i7-8550U CPU @ 1.80GHz"),
                      std::string::npos)
                << request.body;
        }
    }

    // The performance task's next tick; the package task's five ticks up to
    // it find nothing new and send nothing.
    clock.advance(kPerformancePeriod);
    ASSERT_TRUE(stats.wait_for_requests(4, std::chrono::seconds(30)));
    ASSERT_TRUE(clock.wait_for_idle_sleepers(3));
    submitted = stats.requests();
    ASSERT_EQ(submitted.size(), 4u);
    EXPECT_EQ(submitted[3].target, "/v1/a/stats/performance");
    EXPECT_NE(submitted[3].body.find(R"("load_avg_user":0.52)"), std::string::npos)
        << submitted[3].body;
    // Each submission with a token of its own, the directory with another.
    std::set<std::string> bearers;
    for (const RecordedRequest& request : submitted) {
        bearers.insert(request.header("authorization").value_or(""));
    }
    EXPECT_EQ(bearers.size(), 4u);
    EXPECT_EQ(tokens, 5);
    // Only the start-up listing: the package task's ticks found the package
    // files as they were before it.
    EXPECT_EQ(machine.listings(), 1);

    // A stop ends the idle main task and both periodic tasks: run_service
    // returns with every task joined, and nothing waits on the clock.
    stop.request_stop();
    service.join();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->has_value()) << outcome->error().report;
    EXPECT_EQ(clock.sleepers(), 0u);

    // Ticks that would have been due make no request.
    const std::size_t provider_requests = provider.requests().size();
    clock.advance(kPerformancePeriod * 2);
    EXPECT_EQ(stats.requests().size(), 4u);
    EXPECT_EQ(provider.requests().size(), provider_requests);
}

// A loopback provider that names `stats` in its directory and gives every
// request for a token a new one, counted in `tokens`.
zelvo_test::TestServer::Handler token_giving_provider(const zelvo_test::TestServer& stats,
                                                      std::atomic<int>& tokens) {
    return provider_handler(
        "127.0.0.1:" + std::to_string(stats.port()), [&tokens](const RecordedRequest&) {
            return json_response(R"({"access_token":"token-)" + std::to_string(++tokens) +
                                 R"(","token_type":"bearer"})");
        });
}

// A device enrolled at `provider`, its key in `dir`, open to its owner only.
ZelvoSystemStatsConfig enrolled_at(const zelvo_test::TestServer& provider,
                                   const zelvo_test::TempDir& dir) {
    const auto key = dir.write(
        "private.pem", zelvo_test::read_file(zelvo_test::fixture("identity/rsa_pkcs1.pem")));
    EXPECT_EQ(::chmod(key.c_str(), 0600), 0);
    return ZelvoSystemStatsConfig{
        .client_id = *zelvo_platform::Uuid::parse("3f1e2d4c-5b6a-4789-8abc-def012345678"),
        .issuer_url = provider.url("/oidc"),
        .private_key_path = key.string(),
    };
}

// Hardware properties the service refuses for themselves at start-up follow
// the performance task's rule: dropped, with a WARN, and never sent again;
// after any other failure they follow the next tick's own record.
TEST(ServiceRun, HardwarePropertiesAtStartUpAreSentAgainOnlyWhenNotRefused) {
    struct Case {
        int properties_status;  // the answer to the start-up submission
        std::size_t properties_after_a_tick;
        bool warned;
    };
    const Case cases[] = {{422, 1, true}, {503, 2, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.properties_status);
        const IgnoredSigpipe sigpipe;
        zelvo_test::ScopedEnv env;
        zelvo_test::TempDir dir;
        ScriptedMachine machine(System::Debian);
        std::atomic<bool> first_properties = true;
        zelvo_test::TestServer stats([&](const RecordedRequest& request) {
            if (request.target == "/v1/a/stats/properties" && first_properties.exchange(false))
                return json_response("{}", c.properties_status);
            return json_response("{}", 201);
        });
        std::atomic<int> tokens = 0;
        zelvo_test::TestServer provider(token_giving_provider(stats, tokens));
        const ZelvoSystemStatsConfig config = enrolled_at(provider, dir);
        const ServiceSources sources{
            .host = {zelvo_test::fixture("stats/x86-swap/proc"),
                     zelvo_test::fixture("stats/x86-swap/sys")},
            .packages = machine.sources(),
            .package_watch = watch_paths(machine),
        };
        zelvo_platform::log::install({zelvo_platform::log::LevelFilter::Warn, false});
        FakeClock clock(FakeClock::Sleeps::Wait);
        testing::internal::CaptureStdout();
        // Stopped by its own token, also when an assertion ends the case.
        std::jthread service([&](std::stop_token stop) {
            (void)run_service(config, sources, clock, {}, std::move(stop));
        });

        // Start-up's inventory and properties, the first tick's record; then
        // the next performance tick.
        ASSERT_TRUE(stats.wait_for_requests(3, std::chrono::seconds(30)));
        ASSERT_TRUE(clock.wait_for_idle_sleepers(3));
        const std::size_t before_tick = stats.requests().size();
        clock.advance(kPerformancePeriod);
        ASSERT_TRUE(stats.wait_for_requests(before_tick + 1, std::chrono::seconds(30)));
        ASSERT_TRUE(clock.wait_for_idle_sleepers(3));
        service.request_stop();
        service.join();
        const std::string out = testing::internal::GetCapturedStdout();

        std::size_t properties = 0;
        for (const RecordedRequest& request : stats.requests()) {
            if (request.target == "/v1/a/stats/properties")
                ++properties;
        }
        EXPECT_EQ(properties, c.properties_after_a_tick);
        EXPECT_EQ(out.find("[WARN] The statistics service refused the system specs with status " +
                           std::to_string(c.properties_status) +
                           ": it is dropped and not sent again") != std::string::npos,
                  c.warned)
            << out;
    }
}

// A start-up that fails on the network leaves a record in the state folder;
// the next start is ready at once and waits out what is left of the
// back-off, counted from the failed start, before its first request; once
// it gets through, the record goes.
TEST(ServiceRun, AStartAfterANetworkFailureWaitsOutItsBackoff) {
    const IgnoredSigpipe sigpipe;
    zelvo_test::ScopedEnv env;
    zelvo_test::TempDir dir;
    zelvo_test::TempDir state;
    ScriptedMachine machine(System::Debian);
    zelvo_test::TestServer stats([](const RecordedRequest&) { return json_response("{}", 201); });
    std::atomic<int> tokens = 0;
    std::atomic<bool> provider_down = true;
    zelvo_test::TestServer provider(
        [&, up = token_giving_provider(stats, tokens)](const RecordedRequest& request) {
            return provider_down ? json_response("{}", 503) : up(request);
        });
    const ZelvoSystemStatsConfig config = enrolled_at(provider, dir);
    std::atomic<std::int64_t> wall_seconds = 1767571200;
    const auto starting = [&] {
        ServiceSources sources;
        sources.host = {zelvo_test::fixture("stats/x86-swap/proc"),
                        zelvo_test::fixture("stats/x86-swap/sys")};
        sources.packages = machine.sources();
        sources.package_watch = watch_paths(machine);
        sources.restart_backoff = RestartBackoff(
            {.state_folder = state.path(),
             .wall_clock =
                 [&] { return zelvo_platform::UtcTime{std::chrono::seconds{wall_seconds}}; },
             .random = [] { return std::uint64_t{0}; }});
        return sources;
    };
    const auto record = state.path() / kRestartRecordFileName;

    FakeClock clock(FakeClock::Sleeps::Wait);
    const auto failed = run_service(config, starting(), clock, {}, std::stop_token{});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().step, StartupStep::DiscoverProvider);
    EXPECT_TRUE(failed.error().network);
    ASSERT_TRUE(std::filesystem::exists(record));

    // 10 s after the failure, the provider back: 20 s left of the first
    // interval (30 s), in place of the start splay.
    wall_seconds += 10;
    provider_down = false;
    const std::size_t provider_requests = provider.requests().size();
    RecordedProgress progress;
    std::jthread service([&](std::stop_token stop) {
        (void)run_service(config, starting(), clock, 600s, std::move(stop), progress);
    });
    ASSERT_TRUE(clock.wait_for_idle_sleepers(1));
    EXPECT_EQ(
        progress.startup(),
        (std::vector<std::string>{"ready: waiting 20 s (restart back-off after 1 failed start)"}));
    EXPECT_EQ(provider.requests().size(), provider_requests);
    clock.advance(20s);
    ASSERT_TRUE(stats.wait_for_requests(3, std::chrono::seconds(30)));
    ASSERT_TRUE(clock.wait_for_idle_sleepers(3));
    EXPECT_EQ(progress.startup().back(), "started");
    EXPECT_FALSE(std::filesystem::exists(record));
}

// A clock that fails on the thread that made it once service mode idles:
// the periodic tasks, on threads of their own, wait on it until stopped.
class FailingIdleClock final : public zelvo_platform::MonotonicClock {
  public:
    time_point now() const override { return time_point{}; }
    bool sleep_until(time_point, std::stop_token stop) const override {
        if (std::this_thread::get_id() == owner_) {
            throw std::runtime_error("the clock stopped");
        }
        std::mutex mutex;
        std::condition_variable_any never;
        std::unique_lock lock(mutex);
        never.wait(lock, stop, [] { return false; });
        return false;
    }

  private:
    std::thread::id owner_ = std::this_thread::get_id();
};

// An exception on the main thread once the tasks run ends service mode with
// its report, the tasks stopped and joined, instead of ending the process.
TEST(ServiceRun, AnExceptionOnTheMainThreadEndsWithAReport) {
    const IgnoredSigpipe sigpipe;
    zelvo_test::ScopedEnv env;
    zelvo_test::TempDir dir;
    ScriptedMachine machine(System::Debian);
    zelvo_test::TestServer stats([](const RecordedRequest&) { return json_response("{}", 201); });
    std::atomic<int> tokens = 0;
    zelvo_test::TestServer provider(token_giving_provider(stats, tokens));
    const ZelvoSystemStatsConfig config = enrolled_at(provider, dir);
    ServiceSources sources;
    sources.host = {zelvo_test::fixture("stats/x86-swap/proc"),
                    zelvo_test::fixture("stats/x86-swap/sys")};
    sources.packages = machine.sources();

    const FailingIdleClock clock;
    std::optional<std::expected<void, StartupFailure>> outcome;
    EXPECT_NO_THROW(outcome = run_service(config, sources, clock, {}, std::stop_token{}));
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->has_value());
    EXPECT_EQ(outcome->error().step, StartupStep::RunService);
    EXPECT_EQ(outcome->error().report, "Service mode failed: the clock stopped");
    // Start-up had reached the service: the inventory and the specs went out.
    EXPECT_GE(stats.requests().size(), 2u);
}

}  // namespace
