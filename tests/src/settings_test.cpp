#include "settings.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using zelvo_platform::Environment;
using zelvo_system_stats::read_settings;

// Every setting of the agent comes out of the one environment it is given,
// and nothing of the process's own: the same variables read with nothing
// set give the defaults whatever this test's environment holds.
TEST(Settings, EachSettingComesFromTheGivenEnvironmentOnly) {
    const auto given = read_settings(Environment::from_map({
        {"DEVICE_CONFIG_PATH", "/srv/device.yml"},
        {"PRIVATE_KEY_PATH", "/srv/private.pem"},
        {"PRIVATE_KEY_URI", "handle:0x81000101"},
        {"ZELVO_START_SPLAY", "10s"},
        {"STATE_DIRECTORY", "/var/lib/a:/var/lib/b"},
        {"DPKG_ADMINDIR", "/srv/dpkg"},
        {"HOME", "/home/agent"},
        {"PATH", "/opt/bin"},
        {"ZELVO_LOG", "debug"},
        {"https_proxy", "http://proxy.example:3128"},
        {"NO_PROXY", "id.example"},
        {"SSL_CERT_FILE", "/srv/ca.pem"},
        {"SSL_CERT_DIR", ""},
        {"TPM2OPENSSL_TCTI", "swtpm:port=2321"},
        {"JOURNAL_STREAM", "8:1234"},
        {"NOTIFY_SOCKET", "/run/systemd/notify"},
        {"WATCHDOG_USEC", "30000000"},
        {"WATCHDOG_PID", "42"},
        {"CREDENTIALS_DIRECTORY", "/run/credentials/zelvo-system-stats.service"},
    }));
    EXPECT_EQ(given.identity.device_config_path, "/srv/device.yml");
    EXPECT_EQ(given.identity.private_key_path, "/srv/private.pem");
    EXPECT_EQ(given.identity.private_key_uri, "handle:0x81000101");
    EXPECT_TRUE(given.key_conflict.has_value());
    ASSERT_FALSE(given.start_splay.has_value());
    EXPECT_EQ(given.start_splay.error().display(),
              "ZELVO_START_SPLAY must be a whole number of seconds from 0 to 86400, not \"10s\"");
    EXPECT_EQ(given.state_folder, "/var/lib/a");
    EXPECT_EQ(given.package_watch.dpkg_admin_dir, "/srv/dpkg");
    EXPECT_EQ(given.package_watch.home, "/home/agent");
    EXPECT_EQ(given.search_path, "/opt/bin");
    EXPECT_EQ(
        given.listing_environment,
        (std::vector<std::string>{"DPKG_ADMINDIR=/srv/dpkg", "HOME=/home/agent", "PATH=/opt/bin"}));
    EXPECT_EQ(given.log_level, zelvo_platform::log::LevelFilter::Debug);
    EXPECT_EQ(given.network.proxies.https, "http://proxy.example:3128");
    EXPECT_EQ(given.network.proxies.http, "");
    EXPECT_EQ(given.network.proxies.no_proxy, "id.example");
    EXPECT_EQ(given.network.trust, (zelvo_platform::tls::TrustLocations{"/srv/ca.pem", ""}));
    EXPECT_EQ(given.tpm_tcti, "swtpm:port=2321");
    EXPECT_EQ(given.journal_stream, "8:1234");
    EXPECT_EQ(given.service_manager.notify_socket, "/run/systemd/notify");
    EXPECT_EQ(given.service_manager.watchdog_usec, "30000000");
    EXPECT_EQ(given.service_manager.watchdog_pid, "42");
    EXPECT_EQ(given.credentials_folder, "/run/credentials/zelvo-system-stats.service");

    const auto none = read_settings(Environment::from_map({}));
    EXPECT_EQ(none.identity.device_config_path, "/etc/kelto-device-identity/device.yml");
    EXPECT_EQ(none.identity.private_key_uri, std::nullopt);
    EXPECT_FALSE(none.key_conflict.has_value());
    EXPECT_EQ(none.start_splay, std::chrono::seconds{0});
    EXPECT_EQ(none.state_folder, std::nullopt);
    EXPECT_EQ(none.package_watch.dpkg_admin_dir, "/var/lib/dpkg");
    EXPECT_EQ(none.package_watch.home, "");
    EXPECT_EQ(none.search_path, "/bin:/usr/bin");
    EXPECT_TRUE(none.listing_environment.empty());
    EXPECT_EQ(none.log_level, zelvo_platform::log::LevelFilter::Info);
    EXPECT_EQ(none.network.proxies.https, "");
    EXPECT_EQ(none.network.trust, zelvo_platform::tls::openssl_trust_locations());
    EXPECT_EQ(none.tpm_tcti, "device:/dev/tpmrm0");
    EXPECT_EQ(none.journal_stream, std::nullopt);
    EXPECT_EQ(none.service_manager.notify_socket, std::nullopt);
    EXPECT_EQ(none.service_manager.watchdog_usec, std::nullopt);
    EXPECT_EQ(none.credentials_folder, std::nullopt);
    EXPECT_EQ(
        read_settings(Environment::from_map({{"CREDENTIALS_DIRECTORY", ""}})).credentials_folder,
        std::nullopt);
}

TEST(SettingsSearchPath, PathAsBytesOrTheDefaultWhenUnset) {
    EXPECT_EQ(read_settings(Environment::from_map({{"PATH", "/opt/x:/usr/bin"}})).search_path,
              "/opt/x:/usr/bin");
    EXPECT_EQ(read_settings(Environment::from_map({{"PATH", "/opt/\xff"}})).search_path,
              "/opt/\xff");
    EXPECT_EQ(read_settings(Environment::from_map({{"PATH", ""}})).search_path, "");
    EXPECT_EQ(read_settings(Environment::from_map({})).search_path, "/bin:/usr/bin");
}

// The log's colour wants TERM too; the check's lines only NO_COLOR unset.
TEST(SettingsColour, TheLogNeedsATermThatIsNotDumbAndNeitherTakesNoColorEvenEmpty) {
    const struct {
        const char* name;
        Environment::Variables variables;
        bool log_colour;
        bool no_color;
    } cases[] = {
        {"a terminal type", {{"TERM", "xterm-256color"}}, true, false},
        {"TERM unset", {}, false, false},
        {"TERM dumb", {{"TERM", "dumb"}}, false, false},
        {"TERM empty", {{"TERM", ""}}, true, false},
        {"TERM not UTF-8", {{"TERM", "xterm\xff"}}, true, false},
        {"NO_COLOR set", {{"TERM", "xterm"}, {"NO_COLOR", "1"}}, false, true},
        {"NO_COLOR set to the empty text", {{"TERM", "xterm"}, {"NO_COLOR", ""}}, false, true},
    };
    for (const auto& c : cases) {
        const auto settings = read_settings(Environment::from_map(c.variables));
        EXPECT_EQ(settings.log_colour, c.log_colour) << c.name;
        EXPECT_EQ(settings.no_color, c.no_color) << c.name;
    }
}

TEST(SettingsProxies, FollowTheEnvironmentRules) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        const char* name;
        Env env;
        zelvo_platform::http::ProxySettings expected;
    };
    const Case cases[] = {
        {"nothing set", {}, {"", "", ""}},
        {"upper case wins",
         {{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:1"}},
         {"http://up:1", "", ""}},
        {"lower case alone",
         {{"https_proxy", "http://low:2"}, {"no_proxy", ".internal"}},
         {"", "http://low:2", ".internal"}},
        {"empty upper case falls through",
         {{"HTTP_PROXY", ""}, {"http_proxy", "http://low:1"}},
         {"http://low:1", "", ""}},
        {"ALL_PROXY fills both",
         {{"ALL_PROXY", "socks5://all:3"}, {"HTTPS_PROXY", "http://s:4"}},
         {"socks5://all:3", "http://s:4", ""}},
        {"REQUEST_METHOD drops the HTTP_PROXY pair",
         {{"REQUEST_METHOD", "GET"},
          {"HTTP_PROXY", "http://cgi:1"},
          {"http_proxy", "http://c:1"},
          {"HTTPS_PROXY", "http://s:4"}},
         {"", "http://s:4", ""}},
        {"REQUEST_METHOD leaves ALL_PROXY",
         {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://cgi:1"}, {"all_proxy", "http://a:5"}},
         {"http://a:5", "http://a:5", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const zelvo_platform::http::ProxySettings got =
            read_settings(Environment::from_map({c.env.begin(), c.env.end()})).network.proxies;
        EXPECT_EQ(got.http, c.expected.http);
        EXPECT_EQ(got.https, c.expected.https);
        EXPECT_EQ(got.no_proxy, c.expected.no_proxy);
    }
}

}  // namespace
