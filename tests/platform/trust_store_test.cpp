#include "trust_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "support/http_server.hpp"
#include "support/test_support.hpp"

namespace tls = zelvo_platform::tls;
using namespace std::chrono_literals;

namespace {

// A store over a bundle and a folder in a temporary folder, with a clock
// the test moves.
struct Fixture {
    zelvo_test::TempDir dir;
    zelvo_test::TlsFiles first = zelvo_test::make_tls_files(dir.path() / "first");
    zelvo_test::TlsFiles second = zelvo_test::make_tls_files(dir.path() / "second");
    tls::TrustLocations locations{(dir.path() / "bundle.pem").string(),
                                  (dir.path() / "hashed").string()};
    std::chrono::steady_clock::time_point now{};
    tls::TrustStore store{[this] { return locations; }, [this] { return now; }, 60min};

    Fixture() {
        std::filesystem::copy_file(first.ca_cert, locations.file);
        std::filesystem::create_directories(locations.folders);
        // File times advance in clock ticks of some milliseconds: date the
        // folder back, so that a file added to it within the same tick still
        // gives it a new time.
        std::filesystem::last_write_time(locations.folders,
                                         std::filesystem::file_time_type::clock::now() - 1h);
    }

    // Puts `content` in place of the bundle as tools do: a new file renamed
    // over the old one.
    void replace_bundle(const std::string& content) {
        const auto fresh = dir.write("bundle.new", content);
        std::filesystem::rename(fresh, locations.file);
    }
};

}  // namespace

TEST(TrustStore, LoadedOnceAndAgainWhenItsFilesChangeOrItAges) {
    struct Case {
        const char* name;
        std::function<void(Fixture&)> change;
        bool reloads;
    };
    const Case cases[] = {
        {"nothing changes", [](Fixture&) {}, false},
        {"59 minutes pass", [](Fixture& f) { f.now += 59min; }, false},
        {"an hour passes", [](Fixture& f) { f.now += 60min; }, true},
        {"the bundle is replaced",
         [](Fixture& f) { f.replace_bundle(zelvo_test::read_file(f.second.ca_cert)); }, true},
        {"the bundle goes", [](Fixture& f) { std::filesystem::remove(f.locations.file); }, true},
        {"a file is added to the folder",
         [](Fixture& f) {
             f.dir.write("hashed/0badc0de.0", zelvo_test::read_file(f.second.ca_cert));
         },
         true},
        {"the bundle's path changes",
         [](Fixture& f) { f.locations.file = f.second.ca_cert.string(); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        tls::StoreRef before = f.store.current();
        ASSERT_TRUE(before);
        c.change(f);
        tls::StoreRef after = f.store.current();
        ASSERT_TRUE(after);
        EXPECT_EQ(after.get() != before.get(), c.reloads);
    }
}

TEST(TrustStore, DefaultLocationsFollowTheEnvironment) {
    using zelvo_platform::Environment;
    const Environment env = Environment::from_map(
        {{"SSL_CERT_FILE", "/trusted/bundle.pem"}, {"SSL_CERT_DIR", "/trusted/a:/trusted/b"}});
    EXPECT_EQ(tls::default_trust_locations(env),
              (tls::TrustLocations{"/trusted/bundle.pem", "/trusted/a:/trusted/b"}));
    const tls::TrustLocations defaults = tls::default_trust_locations(Environment::from_map({}));
    EXPECT_NE(defaults.file, "/trusted/bundle.pem");
    EXPECT_FALSE(defaults.file.empty());
    EXPECT_FALSE(defaults.folders.empty());
}
