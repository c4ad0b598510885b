#include "trust_store.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
    tls::TrustStore store{[this] { return now; }, 60min};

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
        tls::StoreRef before = f.store.current(f.locations);
        ASSERT_TRUE(before);
        c.change(f);
        tls::StoreRef after = f.store.current(f.locations);
        ASSERT_TRUE(after);
        EXPECT_EQ(after.get() != before.get(), c.reloads);
    }
}

TEST(TrustStore, DefaultLocationsFollowTheEnvironment) {
    EXPECT_EQ(tls::cert_file_variable(), "SSL_CERT_FILE");
    EXPECT_EQ(tls::cert_dir_variable(), "SSL_CERT_DIR");
    EXPECT_EQ(tls::default_trust_locations("/trusted/bundle.pem", "/trusted/a:/trusted/b"),
              (tls::TrustLocations{"/trusted/bundle.pem", "/trusted/a:/trusted/b"}));
    EXPECT_EQ(tls::default_trust_locations("", std::nullopt).file, "");
    const tls::TrustLocations defaults = tls::default_trust_locations(std::nullopt, std::nullopt);
    EXPECT_NE(defaults.file, "/trusted/bundle.pem");
    EXPECT_FALSE(defaults.file.empty());
    EXPECT_FALSE(defaults.folders.empty());
}

namespace {

// Whether `store` verifies the certificate in the PEM file at `path`.
bool verifies(X509_STORE* store, const std::filesystem::path& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "r"),
                                                         std::fclose);
    if (!file)
        return false;
    std::unique_ptr<X509, void (*)(X509*)> cert(
        PEM_read_X509(file.get(), nullptr, nullptr, nullptr), X509_free);
    std::unique_ptr<X509_STORE_CTX, void (*)(X509_STORE_CTX*)> ctx(X509_STORE_CTX_new(),
                                                                   X509_STORE_CTX_free);
    return cert && ctx && X509_STORE_CTX_init(ctx.get(), store, cert.get(), nullptr) == 1 &&
           X509_verify_cert(ctx.get()) == 1;
}

int certificates_held(X509_STORE* store) {
    return sk_X509_OBJECT_num(X509_STORE_get0_objects(store));
}

}  // namespace

// A certificate of the bundle is decoded only when a verification asks for
// its name. Certificates that share a name (both test CAs are called "Test
// CA", with keys of their own) are in the store from the start, all of them.
TEST(TrustStore, TrustsEveryCertificateOfTheBundleAndDecodesThemWhenAsked) {
    Fixture f;
    const zelvo_test::TlsFiles stranger = zelvo_test::make_tls_files(f.dir.path() / "stranger");
    {
        tls::StoreRef store = f.store.current(f.locations);
        ASSERT_TRUE(store);
        EXPECT_EQ(certificates_held(store.get()), 0);
        EXPECT_TRUE(verifies(store.get(), f.first.server_cert));
        EXPECT_EQ(certificates_held(store.get()), 1);
    }
    f.replace_bundle(zelvo_test::read_file(f.first.ca_cert) +
                     zelvo_test::read_file(f.second.ca_cert));
    tls::StoreRef store = f.store.current(f.locations);
    ASSERT_TRUE(store);
    EXPECT_EQ(certificates_held(store.get()), 2);
    EXPECT_TRUE(verifies(store.get(), f.second.server_cert));
    EXPECT_TRUE(verifies(store.get(), f.first.server_cert));
    EXPECT_FALSE(verifies(store.get(), stranger.server_cert));
    EXPECT_EQ(certificates_held(store.get()), 2);
}

TEST(TrustStore, TrustsWhatTheBundleAndTheFolderHold) {
    struct Case {
        const char* name;
        std::function<void(Fixture&)> arrange;
        bool first_trusted;
        bool second_trusted;
    };
    const Case cases[] = {
        {"the bundle as made", [](Fixture&) {}, true, false},
        {"a block of the bundle cannot be read: nothing of it is trusted",
         [](Fixture& f) {
             f.replace_bundle(zelvo_test::read_file(f.first.ca_cert) +
                              "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n"
                              "-----END CERTIFICATE-----\n");
         },
         false, false},
        {"no bundle, the second CA in the folder under its hash",
         [](Fixture& f) {
             std::filesystem::remove(f.locations.file);
             char hash[16];
             std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(
                 std::fopen(f.second.ca_cert.c_str(), "r"), std::fclose);
             std::unique_ptr<X509, void (*)(X509*)> ca(
                 PEM_read_X509(file.get(), nullptr, nullptr, nullptr), X509_free);
             ASSERT_TRUE(ca);
             std::snprintf(hash, sizeof hash, "%08lx.0", X509_subject_name_hash(ca.get()));
             std::filesystem::copy_file(f.second.ca_cert,
                                        std::filesystem::path(f.locations.folders) / hash);
         },
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        c.arrange(f);
        tls::StoreRef store = f.store.current(f.locations);
        ASSERT_TRUE(store);
        EXPECT_EQ(verifies(store.get(), f.first.server_cert), c.first_trusted);
        EXPECT_EQ(verifies(store.get(), f.second.server_cert), c.second_trusted);
    }
}

// The performance and package tasks may verify at the same moment: both
// may look up the same issuer, and neither may see only some of the
// certificates of its name.
TEST(TrustStore, VerificationsAtTheSameTimeShareTheStore) {
    Fixture f;
    f.replace_bundle(zelvo_test::read_file(f.first.ca_cert) +
                     zelvo_test::read_file(f.second.ca_cert));
    tls::StoreRef store = f.store.current(f.locations);
    ASSERT_TRUE(store);
    std::atomic<int> verified{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                const auto& leaf = t % 2 == 0 ? f.first.server_cert : f.second.server_cert;
                for (int i = 0; i < 10; ++i)
                    verified += verifies(store.get(), leaf) ? 1 : 0;
            });
        }
    }
    EXPECT_EQ(verified, 40);
    EXPECT_EQ(certificates_held(store.get()), 2);
}
