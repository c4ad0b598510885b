#include "settings.hpp"

#include <gtest/gtest.h>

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
    EXPECT_EQ(none.credentials_folder, std::nullopt);
    EXPECT_EQ(
        read_settings(Environment::from_map({{"CREDENTIALS_DIRECTORY", ""}})).credentials_folder,
        std::nullopt);
}

}  // namespace
