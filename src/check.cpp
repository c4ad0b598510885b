#include "check.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "outbox.hpp"
#include "platform/file.hpp"
#include "platform/text_format.hpp"
#include "startup_steps.hpp"
#include "zelvo_oidc/provider_hints.hpp"

namespace zelvo_system_stats {

namespace {

using zelvo_platform::debug_escape;

// The width of the verdict and of the step name: the text starts in one
// column on every line, and the hint under it.
constexpr std::size_t kVerdictWidth = 6;
constexpr std::size_t kStepWidth = 15;

std::string_view verdict_word(Verdict verdict) {
    switch (verdict) {
        case Verdict::Ok:
            return "ok";
        case Verdict::Warn:
            return "WARN";
        case Verdict::Fail:
            return "FAIL";
        case Verdict::Skip:
            return "skip";
    }
    return "?";
}

std::string_view verdict_colour(Verdict verdict) {
    switch (verdict) {
        case Verdict::Ok:
            return "\x1b[32m";
        case Verdict::Warn:
            return "\x1b[33m";
        case Verdict::Fail:
            return "\x1b[31m";
        case Verdict::Skip:
            return "\x1b[2m";
    }
    return "";
}

std::string padded(std::string_view text, std::size_t width) {
    std::string out(text);
    out.resize(std::max(width, text.size() + 1), ' ');
    return out;
}

// "0.21 s"
std::string seconds_text(std::chrono::steady_clock::duration taken) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", std::chrono::duration<double>(taken).count());
    return text;
}

// Times one step.
class Stopwatch {
  public:
    std::string text() const { return seconds_text(std::chrono::steady_clock::now() - start_); }

  private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

std::string owner_name(uid_t uid) {
    return zelvo_platform::user_name(uid).value_or("uid " + std::to_string(uid));
}

std::string mode_text(mode_t permissions) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(permissions & 07777));
    return text;
}

// "https" or "https and http": the schemes of the endpoints the device
// reaches after discovery.
std::string endpoint_schemes(const zelvo_oidc::ProviderMetadata& metadata) {
    std::vector<std::string> schemes;
    for (const std::string* url :
         {metadata.token_endpoint ? &*metadata.token_endpoint : nullptr, &metadata.jwks_uri}) {
        if (!url)
            continue;
        auto parsed = zelvo_platform::parse_absolute_url(*url);
        const std::string scheme = parsed ? parsed->scheme() : "?";
        if (std::find(schemes.begin(), schemes.end(), scheme) == schemes.end())
            schemes.push_back(scheme);
    }
    std::string text;
    for (const auto& scheme : schemes)
        text += (text.empty() ? "" : " and ") + scheme;
    return text;
}

CheckLine failed_line(std::string step, const StartupFailure& failure) {
    return CheckLine{Verdict::Fail, std::move(step), failure.display, failure.hint};
}

// The steps' names, as the lines show them: the start-up steps' own.
constexpr std::string_view kDotenv = step_name(StartupStep::ApplyDotenv);
constexpr std::string_view kIdentity = step_name(StartupStep::LoadDeviceConfig);
constexpr std::string_view kKey = step_name(StartupStep::ReadPrivateKey);
constexpr std::string_view kIssuer = step_name(StartupStep::ParseIssuerUrl);
constexpr std::string_view kDiscovery = step_name(StartupStep::DiscoverProvider);
constexpr std::string_view kClock = step_name(StartupStep::CompareClock);
constexpr std::string_view kToken = step_name(StartupStep::GetAccessToken);
constexpr std::string_view kDirectory = step_name(StartupStep::FindStatsService);
constexpr std::string_view kStatsService = step_name(StartupStep::ReachStatsService);
constexpr std::string_view kPackages = step_name(StartupStep::ListPackages);
constexpr std::string_view kState = step_name(StartupStep::LookAtStateFolder);
// A look at the device alone, after the road.
constexpr std::string_view kRelease = "release";

// The check's road: each step adds its line to the report (and prints it)
// and keeps what later steps need.
class CheckRoad {
  public:
    CheckRoad(const CheckSettings& settings, std::FILE* out, bool colour)
        : settings_(settings), out_(out), colour_(colour) {}

    bool run() {
        dotenv();
        identity();
        key();
        issuer();
        discovery();
        clock();
        token();
        directory();
        stats_service();
        packages();
        state();
        add(release_line(built_for_release(), releases_with_builds(), settings_.os_release));
        return report_.passed();
    }

  private:
    void add(CheckLine line) {
        std::fputs(format_check_line(line, colour_).c_str(), out_);
        std::fflush(out_);
        report_.add(std::move(line));
    }

    // Adds the skip line and returns true when a step in `needs` did not pass.
    bool skipped(std::string_view step, std::initializer_list<std::string_view> needs) {
        if (auto waits_for = report_.blocked_by(needs)) {
            add(CheckReport::skipped(std::string(step), *waits_for));
            return true;
        }
        return false;
    }

    void dotenv() {
        const DotenvUse& use = settings_.dotenv;
        if (use.ignored) {
            add({Verdict::Warn, std::string(kDotenv), *use.ignored, use.mend});
        } else if (use.applied) {
            add({Verdict::Ok, std::string(kDotenv), use.applied->string(), ""});
        } else {
            add({Verdict::Ok, std::string(kDotenv),
                 "none found from " + settings_.working_directory.string(), ""});
        }
    }

    void identity() {
        auto config = read_identity(settings_.agent.identity);
        if (!config) {
            add(failed_line(std::string(kIdentity), config.error()));
            return;
        }
        config_ = std::move(*config);
        add({Verdict::Ok, std::string(kIdentity),
             settings_.agent.identity.device_config_path + " (client " +
                 config_->client_id.to_string() + ")",
             ""});
    }

    void key() {
        const ConfigPaths& paths = settings_.agent.identity;
        auto source =
            key_source(paths.private_key_path, paths.private_key_uri, settings_.agent.key_conflict);
        if (!source) {
            add(failed_line(std::string(kKey), source.error()));
            return;
        }
        auto key = read_device_key(*source, settings_.agent.credentials_folder);
        if (!key) {
            add(failed_line(std::string(kKey), key.error()));
            return;
        }
        const std::string& location = key->source.location;
        const std::string bits = "RSA " + std::to_string(key->key.bits()) + " bits";
        if (!key->file) {
            add({Verdict::Ok, std::string(kKey), "TPM key " + location + ": " + bits, ""});
            key_ = std::move(*key);
            return;
        }
        const KeyFileFacts& file = *key->file;
        const std::string text = location + ": " + bits + ", mode " + mode_text(file.permissions) +
                                 ", owner " + owner_name(file.owner);
        if (file.access_warning) {
            add({Verdict::Warn, std::string(kKey), text,
                 "chmod 600 " + location + ": " + *file.access_warning});
        } else {
            add({Verdict::Ok, std::string(kKey), text, ""});
        }
        key_ = std::move(*key);
    }

    void issuer() {
        if (skipped(kIssuer, {kIdentity}))
            return;
        auto url = parse_issuer(*config_);
        if (!url) {
            add(failed_line(std::string(kIssuer), url.error()));
            return;
        }
        issuer_url_ = std::move(*url);
        add({Verdict::Ok, std::string(kIssuer), issuer_url_->text(), ""});
    }

    void discovery() {
        if (skipped(kDiscovery, {kIssuer}))
            return;
        const Stopwatch watch;
        auto discovery = discover(*issuer_url_, settings_.agent.network);
        if (!discovery) {
            add(failed_line(std::string(kDiscovery), discovery.error()));
            return;
        }
        discovery_ = std::move(*discovery);
        local_time_at_discovery_ =
            std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        // What the provider published is shown escaped, as in the log: its
        // issuer equals the identity file's, but its endpoints are its own.
        add({Verdict::Ok, std::string(kDiscovery),
             debug_escape(discovery_->metadata.issuer) + " (" + watch.text() +
                 "), endpoints over " + endpoint_schemes(discovery_->metadata),
             ""});
    }

    void clock() {
        if (skipped(kClock, {kDiscovery}))
            return;
        if (!discovery_->provider_time) {
            add({Verdict::Warn, std::string(kClock),
                 "not compared: the provider's answer carried no Date", ""});
            return;
        }
        const zelvo_oidc::ClockSkew skew(local_time_at_discovery_, *discovery_->provider_time);
        using zelvo_oidc::SecondsDigits;
        if (!skew.beyond_limit()) {
            add({Verdict::Ok, std::string(kClock),
                 skew.size_text(SecondsDigits::Grouped) + " from the provider's (the limit is " +
                     std::to_string(zelvo_oidc::kClockSkewLimit.count()) + " s)",
                 ""});
            return;
        }
        const std::string gap = skew.gap_text(SecondsDigits::Grouped);
        clock_words_ = "this device's clock is " + gap;
        add({Verdict::Warn, std::string(kClock), gap + " (the Date of its answer)",
             "the provider may refuse this device's assertions: check its time synchronisation"});
    }

    void token() {
        if (skipped(kToken, {kDiscovery, kKey}))
            return;
        const zelvo_oidc::OpenIdconnectClient client =
            device_client(*config_, *issuer_url_, *discovery_, key_->key, settings_.agent.network);
        const Stopwatch watch;
        auto token = get_access_token(client);
        if (!token) {
            CheckLine line = failed_line(std::string(kToken), token_failure(token.error(), client));
            // A refusal with a clock the provider disagrees with: the clock
            // is the likelier cause.
            if (clock_words_)
                line.hint = *clock_words_ + ": check its time synchronisation";
            add(std::move(line));
            return;
        }
        token_ = std::move(*token);
        add({Verdict::Ok, std::string(kToken),
             "issued at " + debug_escape(discovery_->metadata.token_endpoint.value_or("?")) + " (" +
                 watch.text() + ")",
             ""});
    }

    void directory() {
        if (skipped(kDirectory, {kToken}))
            return;
        auto url = find_stats_service(discovery_->metadata, *token_, *issuer_url_,
                                      settings_.agent.network);
        // The token has served its one use.
        token_.reset();
        if (!url) {
            add(failed_line(std::string(kDirectory), url.error()));
            return;
        }
        stats_server_url_ = std::move(*url);
        add({Verdict::Ok, std::string(kDirectory),
             std::string(kStatsClientIdentifier) + " at " + debug_escape(*stats_server_url_), ""});
    }

    void stats_service() {
        if (skipped(kStatsService, {kDirectory}))
            return;
        const Stopwatch watch;
        if (auto reached = reach_stats_service(*stats_server_url_, settings_.agent.network);
            !reached) {
            add(failed_line(std::string(kStatsService), reached.error()));
            return;
        }
        const bool tls = stats_server_url_->starts_with("https://");
        add({Verdict::Ok, std::string(kStatsService),
             std::string(tls ? "TLS connection, certificate checked"
                             : "connection opened (plain http, no TLS)") +
                 ", nothing sent (" + watch.text() + ")",
             ""});
    }

    void packages() {
        const Stopwatch watch;
        auto inventory = list_packages(settings_.packages);
        if (!inventory) {
            add(failed_line(std::string(kPackages), inventory.error()));
            return;
        }
        add({Verdict::Ok, std::string(kPackages),
             std::string(manager_name(inventory->os)) + ": " +
                 std::to_string(inventory->packages.packages.size()) + " packages (" +
                 watch.text() + ")",
             ""});
    }

    void state() { add(state_line(settings_.agent.state_folder)); }

    const CheckSettings& settings_;
    std::FILE* out_;
    bool colour_;
    CheckReport report_;

    std::optional<ZelvoSystemStatsConfig> config_;
    std::optional<DeviceKey> key_;
    std::optional<zelvo_platform::Url> issuer_url_;
    std::optional<zelvo_oidc::Discovery> discovery_;
    std::chrono::sys_seconds local_time_at_discovery_{};
    std::optional<std::string> clock_words_;
    std::optional<std::string> token_;
    std::optional<std::string> stats_server_url_;
};

}  // namespace

std::string format_check_line(const CheckLine& line, bool colour) {
    const std::string word(verdict_word(line.verdict));
    std::string out = colour ? std::string(verdict_colour(line.verdict)) + word + "\x1b[0m" +
                                   std::string(kVerdictWidth - word.size(), ' ')
                             : padded(word, kVerdictWidth);
    out += padded(line.step, kStepWidth) + line.text + "\n";
    if (!line.hint.empty())
        out += std::string(kVerdictWidth + kStepWidth, ' ') + line.hint + "\n";
    return out;
}

std::optional<std::string> CheckReport::blocked_by(
    std::initializer_list<std::string_view> needs) const {
    for (std::string_view need : needs) {
        auto found = std::find_if(lines_.begin(), lines_.end(),
                                  [&](const CheckLine& line) { return line.step == need; });
        if (found == lines_.end() ||
            (found->verdict != Verdict::Ok && found->verdict != Verdict::Warn))
            return std::string(need);
    }
    return std::nullopt;
}

CheckLine CheckReport::skipped(std::string step, std::string_view waits_for) {
    return CheckLine{Verdict::Skip, std::move(step), "waits for " + std::string(waits_for), ""};
}

void CheckReport::add(CheckLine line) {
    lines_.push_back(std::move(line));
}

bool CheckReport::passed() const {
    return std::none_of(lines_.begin(), lines_.end(),
                        [](const CheckLine& line) { return line.verdict == Verdict::Fail; });
}

CheckLine state_line(const std::optional<std::filesystem::path>& folder) {
    if (!folder) {
        return {Verdict::Ok, std::string(kState),
                "no state folder (STATE_DIRECTORY unset): records that could not be sent are "
                "kept in memory only",
                ""};
    }
    // The outbox's own rule, for the user the check runs as; root looks at a
    // folder the service's user owns and judges its mode alone.
    auto look = look_at_outbox(*folder, FolderOwner::for_check());
    if (!look) {
        const OutboxError& error = look.error();
        std::string hint =
            "make STATE_DIRECTORY a folder the service's user alone may write (the unit's "
            "StateDirectory= does)";
        if (error.fault == FolderFault::Mode) {
            hint = "chmod go-w " + folder->string();
        } else if (error.fault == FolderFault::Owner) {
            hint =
                "run the check as the service's user, or give STATE_DIRECTORY a folder that "
                "user owns (the unit's StateDirectory= does)";
        }
        return {Verdict::Warn, std::string(kState),
                (error.fault ? error.step : error.display()) +
                    ": the agent keeps its records in memory only",
                std::move(hint)};
    }
    std::string text = folder->string() + ": ";
    text += look->records == 0 ? std::string("no performance records wait")
                               : std::to_string(look->records) +
                                     " performance records wait, the oldest of " + look->oldest;
    if (!look->damage.empty()) {
        return {Verdict::Warn, std::string(kState),
                text + "; the outbox file is damaged (" + look->damage + ")",
                "the agent delivers what comes before the damage and skips the rest"};
    }
    return {Verdict::Ok, std::string(kState), text, ""};
}

CheckLine release_line(std::string_view built_for, std::string_view with_builds,
                       const std::filesystem::path& os_release) {
    const std::string step(kRelease);
    if (built_for.empty())
        return {Verdict::Ok, step, "not compared: this build names no Debian release", ""};
    auto comparison = compare_release(built_for, with_builds, os_release);
    if (!comparison) {
        return {Verdict::Warn, step,
                "this build is for Debian " + std::string(built_for) +
                    "; the device's release is unknown: " + comparison.error().display(),
                ""};
    }
    if (!comparison->matches()) {
        const std::string text = "this build is for Debian " + comparison->built_for +
                                 ", the device runs " + comparison->device + " (" +
                                 os_release.string() + ")";
        if (!comparison->device_has_build)
            return {Verdict::Warn, step, text + ", for which the agent has no build", ""};
        return {Verdict::Warn, step, text, release_mend(*comparison)};
    }
    return {Verdict::Ok, step, comparison->device + " (" + os_release.string() + "), as this build",
            ""};
}

bool run_check(const CheckSettings& settings, std::FILE* out, bool colour) {
    return CheckRoad(settings, out, colour).run();
}

bool check_colour(std::FILE* out, const zelvo_platform::Environment& env) {
    return ::isatty(::fileno(out)) == 1 && !env.get("NO_COLOR");
}

}  // namespace zelvo_system_stats
