#include "startup_road.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "check.hpp"
#include "stats/machine_paths.hpp"
#include "support/fake_machine.hpp"
#include "support/http_server.hpp"
#include "support/test_support.hpp"

namespace {

using namespace zelvo_system_stats;
using zelvo_test::CannedResponse;
using zelvo_test::json_response;
using zelvo_test::RecordedRequest;

// What a case breaks in an otherwise healthy device.
struct Breakage {
    bool refuse_token = false;
    bool directory_without_stats = false;
};

// The loopback provider of the tests, its directory naming `stats`, each
// answer as `breakage` says.
zelvo_test::TestServer::Handler provider(const Breakage& breakage,
                                         const zelvo_test::TestServer& stats) {
    auto healthy = zelvo_test::provider_handler(
        "127.0.0.1:" + std::to_string(stats.port()), [&breakage](const RecordedRequest&) {
            return breakage.refuse_token
                       ? json_response(R"({"error":"invalid_client"})", 401)
                       : json_response(R"({"access_token":"t","token_type":"bearer"})");
        });
    return [&breakage, healthy](const RecordedRequest& request) {
        if (breakage.directory_without_stats &&
            request.target == "/applications/.well-known?limit=1000")
            return json_response(R"({"applications":[],"total":0})");
        return healthy(request);
    };
}

// Service mode's listener: it waits on nothing.
class NoWaits final : public RoadListener {
  public:
    void ready(const StartupStage&) override {}
    void stage(const StartupStage&) override {}
    bool wait(StartupStep, std::chrono::milliseconds) override { return true; }
};

// Both of service mode's legs, as main and run_service walk them.
std::expected<bool, StartupFailure> service_walk(const RoadInputs& inputs) {
    Road road{inputs};
    NoWaits listener;
    auto configured = walk_for_service(road, RoadLeg::Configuration, listener);
    if (!configured)
        return configured;
    return walk_for_service(road, RoadLeg::Network, listener);
}

std::vector<CheckLine> check_walk(const RoadInputs& inputs) {
    Road road{inputs};
    CheckReport report;
    walk_for_check(road, report, [](const CheckLine&) {});
    return report.lines();
}

std::string shown(const std::vector<CheckLine>& lines) {
    std::string text;
    for (const CheckLine& line : lines)
        text += format_check_line(line, false);
    return text;
}

// For every step both walks take, one broken input: service mode stops at
// that step, and the check fails that step's line with the same cause and
// hint.
TEST(StartupRoad, ServiceModeAndTheCheckGiveTheSameVerdictAtEveryStep) {
    zelvo_test::ScopedEnv env;
    zelvo_test::TempDir dir;
    Breakage breakage;
    // The check opens a connection to the statistics service, and sends
    // nothing.
    zelvo_test::TestServer stats([](const RecordedRequest&) { return json_response("{}", 500); });
    zelvo_test::TestServer provider_server(provider(breakage, stats));
    const std::string identity_text =
        zelvo_test::read_file(zelvo_test::fixture("identity/device.yml"));
    auto identity_at = [&](const std::string& name, const std::string& host) {
        std::string text = identity_text;
        const std::string enrolled = "host: https://id.example.org\n";
        text.replace(text.find(enrolled), enrolled.size(), "host: " + host + "\n");
        return dir.write(name, text).string();
    };
    const std::string healthy_identity = identity_at("device.yml", provider_server.url());
    const auto key = dir.write(
        "private.pem", zelvo_test::read_file(zelvo_test::fixture("identity/rsa_pkcs1.pem")));
    ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
    zelvo_test::FakeMachine machine;
    machine.debian();
    machine.program("apt", "echo Listing...\necho 'a/stable 1 all [installed]'\n");

    struct Case {
        StartupStep step;
        std::function<void(RoadInputs&)> breaks;
    };
    const Case cases[] = {
        {StartupStep::LoadDeviceConfig,
         [&](RoadInputs& in) {
             in.identity.device_config_path = (dir.path() / "none.yml").string();
         }},
        {StartupStep::ReadStartSplay,
         [](RoadInputs& in) { in.start_splay = std::unexpected(StartSplayError("10s")); }},
        {StartupStep::ParseIssuerUrl,
         [&](RoadInputs& in) { in.identity.device_config_path = identity_at("bad.yml", "id"); }},
        {StartupStep::DiscoverProvider,
         [&](RoadInputs& in) {
             in.identity.device_config_path = identity_at(
                 "closed.yml", "http://127.0.0.1:" + std::to_string(zelvo_test::closed_port()));
         }},
        {StartupStep::ReadPrivateKey,
         [&](RoadInputs& in) {
             in.identity.private_key_path = (dir.path() / "none.pem").string();
         }},
        {StartupStep::GetAccessToken, [&](RoadInputs&) { breakage.refuse_token = true; }},
        {StartupStep::FindStatsService,
         [&](RoadInputs&) { breakage.directory_without_stats = true; }},
        {StartupStep::ListPackages,
         [&](RoadInputs&) { machine.program("apt", "echo 'E: no lock' >&2\nexit 100\n"); }},
    };
    // One case for each step both walks take.
    std::size_t both = 0;
    for (const RoadStep& step : road_steps())
        both += step.walks == RoadWalk::Both;
    ASSERT_EQ(std::size(cases), both);

    for (const Case& c : cases) {
        const std::string name(step_name(c.step));
        SCOPED_TRACE(name);
        breakage = {};
        machine.program("apt", "echo Listing...\necho 'a/stable 1 all [installed]'\n");
        RoadInputs inputs{
            .identity = {.device_config_path = healthy_identity,
                         .private_key_path = key.string(),
                         .private_key_uri = std::nullopt},
            .packages = package_sources(machine),
        };
        c.breaks(inputs);

        auto service = service_walk(inputs);
        ASSERT_FALSE(service.has_value()) << "service mode went on past " << name;
        const StartupFailure& failure = service.error();
        EXPECT_EQ(failure.step, c.step) << failure.report;

        const std::vector<CheckLine> lines = check_walk(inputs);
        auto line = std::find_if(lines.begin(), lines.end(),
                                 [&](const CheckLine& l) { return l.step == name; });
        ASSERT_NE(line, lines.end());
        EXPECT_EQ(line->verdict, Verdict::Fail) << line->text;
        EXPECT_EQ(line->text, failure.display);
        EXPECT_EQ(line->hint, failure.hint);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const CheckLine& l) { return l.verdict == Verdict::Fail; }),
                  1)
            << "only the broken step fails:\n"
            << shown(lines);
    }
}

// The table is the road's one order: every step once, in the order of
// StartupStep, each needing only steps before it.
TEST(StartupRoad, EveryStepOnceInOrderNeedingOnlyEarlierSteps) {
    const auto steps = road_steps();
    ASSERT_EQ(steps.size(), std::size(kStepNames));
    for (std::size_t index = 0; index < steps.size(); ++index) {
        SCOPED_TRACE(kStepNames[index]);
        EXPECT_EQ(steps[index].step, static_cast<StartupStep>(index));
        for (const auto& need : steps[index].needs) {
            if (need) {
                EXPECT_LT(static_cast<std::size_t>(*need), index);
            }
        }
    }
}

}  // namespace

namespace {

// Each stage service mode shows may last as long as the steps it covers
// (itself and the steps without a stage of their own after it), plus the
// margin: the watchdog's limit is the road's.
TEST(StartupRoad, EachStageLastsAsLongAsTheStepsItCovers) {
    RoadValues values;
    values.config = ZelvoSystemStatsConfig{
        .client_id = {}, .issuer_url = "https://id.example.org/oidc", .private_key_path = "/k.pem"};
    const auto steps = road_steps();
    for (std::size_t index = 0; index < steps.size(); ++index) {
        const RoadStep& step = steps[index];
        if (!step.stage || step.wait || step.walks == RoadWalk::Check)
            continue;
        SCOPED_TRACE(step_name(step.step));
        std::chrono::milliseconds covered = step.limit;
        for (std::size_t next = index + 1; next < steps.size() && !steps[next].stage; ++next) {
            if (steps[next].walks != RoadWalk::Check)
                covered += steps[next].limit;
        }
        EXPECT_EQ(step.stage(values).limit, covered + kStartupStageMargin);
    }
}

}  // namespace

namespace {

// Both key settings set: service mode ends in its first leg, before it is
// ready and before any request, on the key step; the check fails the key's
// line with the same cause.
TEST(StartupRoad, BothKeySettingsEndServiceModeBeforeItIsReady) {
    zelvo_test::ScopedEnv env;
    zelvo_test::TempDir dir;
    zelvo_test::FakeMachine machine;
    machine.debian();
    machine.program("apt", "echo Listing...\n");
    // The check goes on to discovery: a provider that is not there.
    std::string identity = zelvo_test::read_file(zelvo_test::fixture("identity/device.yml"));
    const std::string enrolled = "host: https://id.example.org\n";
    identity.replace(identity.find(enrolled), enrolled.size(),
                     "host: http://127.0.0.1:" + std::to_string(zelvo_test::closed_port()) + "\n");
    const RoadInputs inputs{
        .identity = {.device_config_path = dir.write("device.yml", identity).string(),
                     .private_key_path = "/srv/key.pem",
                     .private_key_uri = "handle:0x81000101"},
        .key_conflict = "Both PRIVATE_KEY_PATH and PRIVATE_KEY_URI are set",
        .packages = package_sources(machine),
    };
    Road road{inputs};
    NoWaits listener;
    auto configured = walk_for_service(road, RoadLeg::Configuration, listener);
    ASSERT_FALSE(configured.has_value());
    EXPECT_EQ(configured.error().step, StartupStep::ReadPrivateKey);
    EXPECT_EQ(configured.error().report, *inputs.key_conflict);

    const std::vector<CheckLine> lines = check_walk(inputs);
    auto key = std::find_if(lines.begin(), lines.end(),
                            [](const CheckLine& l) { return l.step == "key"; });
    ASSERT_NE(key, lines.end());
    EXPECT_EQ(key->verdict, Verdict::Fail);
    EXPECT_EQ(key->text, configured.error().display);
}

}  // namespace
