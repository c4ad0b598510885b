#include "startup_steps.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.hpp"

namespace {

using namespace zelvo_system_stats;

// The key file's warning is for a file someone besides its owner can read.
// In the folder the service manager made for the service's credentials
// (CREDENTIALS_DIRECTORY) no one else can, whatever the file's mode: systemd
// 257 hands the key over as 0440. Anywhere else, and in a folder below or
// beside that one, the file's own mode decides.
TEST(ReadDeviceKey, NoAccessWarningInTheServiceCredentialsFolder) {
    zelvo_test::TempDir dir;
    const std::string pem = zelvo_test::read_file(zelvo_test::fixture("identity/rsa_pkcs1.pem"));
    const auto credentials = dir.path() / "credentials";
    const struct {
        const char* name;
        std::string key;  // relative to dir
        mode_t mode;
        std::optional<std::filesystem::path> folder;
        bool warned;
    } cases[] = {
        {"handed over by systemd 257", "credentials/private.pem", 0440, credentials, false},
        {"the folder named with a trailing slash", "credentials/private.pem", 0440,
         credentials.string() + "/", false},
        {"no credentials folder", "credentials/private.pem", 0440, std::nullopt, true},
        {"beside the credentials folder", "private.pem", 0440, credentials, true},
        {"below the credentials folder", "credentials/sub/private.pem", 0440, credentials, true},
        {"out of it through ..", "credentials/../private.pem", 0440, credentials, true},
        {"a relative credentials folder", "credentials/private.pem", 0440,
         std::filesystem::path("credentials"), true},
        {"an owner-only file elsewhere", "private.pem", 0600, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto key = dir.write(c.key, pem);
        ASSERT_EQ(::chmod(key.c_str(), c.mode), 0);
        // The path as the settings name it: "credentials/../private.pem"
        // is kept as written.
        const std::string path = (dir.path() / c.key).string();
        const auto read = read_device_key({KeySource::Holder::File, path}, c.folder);
        ASSERT_TRUE(read.has_value()) << read.error().report;
        ASSERT_TRUE(read->file.has_value());
        EXPECT_EQ(read->file->permissions, c.mode);
        EXPECT_EQ(read->file->access_warning.has_value(), c.warned)
            << read->file->access_warning.value_or("no warning");
        if (c.warned) {
            EXPECT_TRUE(read->file->access_warning->starts_with("Device key file " + path))
                << *read->file->access_warning;
        }
    }
}

}  // namespace
