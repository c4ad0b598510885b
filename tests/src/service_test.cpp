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
#include "schedule.hpp"
#include "scripted_machine.hpp"
#include "service.hpp"
#include "service_cycles.hpp"
#include "src/stats/machine_paths.hpp"
#include "startup_steps.hpp"
#include "stats/packages.hpp"
#include "support/fake_clock.hpp"
#include "support/http_server.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace zelvo_system_stats;

using zelvo_test::CannedResponse;
using zelvo_test::json_response;
using zelvo_test::RecordedRequest;

using zelvo_test::provider_handler;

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
                return json_response(zelvo_test::discovery_document(issuer, token_endpoint));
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
    const auto config = load_agent_config({
        .device_config_path = identity.string(),
        .private_key_path = key.string(),
    });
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
    EXPECT_EQ(outcome->error().step, std::nullopt) << "no step failed";
    EXPECT_EQ(outcome->error().report, "Service mode failed: the clock stopped");
    // Start-up had reached the service: the inventory and the specs went out.
    EXPECT_GE(stats.requests().size(), 2u);
}

}  // namespace
