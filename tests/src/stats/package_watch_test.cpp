#include "stats/package_watch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <functional>
#include <optional>
#include <string>

#include "src/stats/machine_paths.hpp"
#include "support/test_support.hpp"

namespace zelvo_system_stats {
namespace {

namespace fs = std::filesystem;
using zelvo_test::TempDir;

using zelvo_test::FakeMachine;

// A Debian machine's marker and dpkg folder, with one entry in dpkg's journal.
struct FakeDpkgMachine : FakeMachine {
    FakeDpkgMachine() {
        debian();
        dpkg("Package: zlib1g\nStatus: install ok installed\n", {"0000"});
    }
};

TEST(PackageWatchLook, DpkgChangesShowAndReadingDoesNot) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& admin_dir)> act;
        bool changed;
    };
    const Case cases[] = {
        {"nothing", [](const fs::path&) {}, false},
        {"status read, as the listing reads it",
         [](const fs::path& dir) { (void)zelvo_test::read_file(dir / "status"); }, false},
        {"another file of the folder touched (a lock)",
         [](const fs::path& dir) { FakeMachine::replace(dir / "lock", "x"); }, false},
        {"status replaced by a new file",
         [](const fs::path& dir) {
             FakeMachine::replace(dir / "status",
                                  "Package: zlib1g\nStatus: install ok installed\n");
         },
         true},
        {"status grown in place",
         [](const fs::path& dir) {
             std::FILE* out = std::fopen((dir / "status").c_str(), "a");
             std::fputs("\n", out);
             std::fclose(out);
         },
         true},
        {"status given another modification time",
         [](const fs::path& dir) {
             const struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 5}};
             ::utimensat(AT_FDCWD, (dir / "status").c_str(), times, 0);
         },
         true},
        {"a journal entry added",
         [](const fs::path& dir) { FakeMachine::replace(dir / "updates/0001", "Package: curl\n"); },
         true},
        {"the journal emptied, as at dpkg's checkpoint",
         [](const fs::path& dir) { fs::remove(dir / "updates/0000"); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDpkgMachine machine;
        auto before = look_at_packages(watch_paths(machine), machine.debian_marker());
        ASSERT_TRUE(before) << before.error().display();
        c.act(machine.admin_dir());
        auto after = look_at_packages(watch_paths(machine), machine.debian_marker());
        ASSERT_TRUE(after) << after.error().display();
        EXPECT_EQ(*before != *after, c.changed);
    }
}

// A status file past 2 GiB (and past 4 GiB), sparse so that it costs no
// disk: a 32-bit build without 64-bit file offsets cannot stat it at all.
TEST(PackageWatchLook, StatusFilesOverTwoGibibytesAreLookedAt) {
    const std::int64_t sizes[] = {(std::int64_t{1} << 31) + 1, (std::int64_t{1} << 32) + 7};
    for (const std::int64_t size : sizes) {
        SCOPED_TRACE(size);
        FakeDpkgMachine machine;
        const fs::path status = machine.admin_dir() / "status";
        ASSERT_EQ(::truncate(status.c_str(), size), 0) << std::strerror(errno);
        auto before = look_at_packages(watch_paths(machine), machine.debian_marker());
        ASSERT_TRUE(before) << before.error().display();
        ASSERT_FALSE(before->files.empty());
        EXPECT_EQ(before->files.front().stamp.size, size);

        // Grown by one byte, with the times left as they were: the size
        // alone shows the change.
        struct stat info {};
        ASSERT_EQ(::stat(status.c_str(), &info), 0);
        ASSERT_EQ(::truncate(status.c_str(), size + 1), 0);
        const struct timespec times[2] = {info.st_atim, info.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, status.c_str(), times, 0), 0);
        auto after = look_at_packages(watch_paths(machine), machine.debian_marker());
        ASSERT_TRUE(after) << after.error().display();
        EXPECT_EQ(after->files.front().stamp.size, size + 1);
        EXPECT_NE(*before, *after);
    }
}

TEST(PackageWatchLook, NamesWhatCannotBeExamined) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& admin_dir)> break_it;
        std::string path;  // below the admin folder
        std::string cause;
    };
    const Case cases[] = {
        {"no admin folder", [](const fs::path& dir) { fs::remove_all(dir); }, "status",
         "No such file or directory (os error 2)"},
        {"no status file", [](const fs::path& dir) { fs::remove(dir / "status"); }, "status",
         "No such file or directory (os error 2)"},
        {"no journal folder", [](const fs::path& dir) { fs::remove_all(dir / "updates"); },
         "updates", "No such file or directory (os error 2)"},
        {"the admin folder is a file",
         [](const fs::path& dir) {
             fs::remove_all(dir);
             FakeMachine::replace(dir, "");
         },
         "status", "Not a directory (os error 20)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDpkgMachine machine;
        c.break_it(machine.admin_dir());
        auto look = look_at_packages(watch_paths(machine), machine.debian_marker());
        ASSERT_FALSE(look);
        const std::string path = (machine.admin_dir() / c.path).string();
        EXPECT_EQ(look.error().path(), path);
        EXPECT_EQ(look.error().display(), "cannot examine " + path + ": " + c.cause);
    }
}

TEST(PackageWatchLook, FollowsTheGuixProfileToItsGeneration) {
    FakeMachine guix;
    guix.guix_profile();
    auto first = look_at_packages(watch_paths(guix), guix.debian_marker());
    ASSERT_TRUE(first) << first.error().display();
    ASSERT_EQ(first->files.size(), 1u);
    EXPECT_EQ(first->files[0].path, fs::canonical(guix.store_item(1)).string());
    EXPECT_EQ(look_at_packages(watch_paths(guix), guix.debian_marker()).value(), *first);

    guix.switch_generation(2);
    auto second = look_at_packages(watch_paths(guix), guix.debian_marker());
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);

    guix.switch_generation(1);  // a roll-back differs from the generation it leaves
    EXPECT_EQ(look_at_packages(watch_paths(guix), guix.debian_marker()).value(), *first);
}

TEST(PackageWatchLook, WithoutTheDebianMarkerOnlyTheGuixProfileCounts) {
    struct Case {
        const char* name;
        std::optional<fs::path> home;  // absent: HOME unset
        std::string path;
        std::string cause;
    };
    TempDir empty_home;
    const Case cases[] = {
        {"no profile in the home folder", empty_home.path(),
         (empty_home.path() / ".guix-profile").string(), "No such file or directory (os error 2)"},
        {"no home folder known", std::nullopt, "$HOME/.guix-profile", "HOME is not set"},
    };
    FakeMachine machine;  // a dpkg folder that is there, but no marker
    machine.dpkg("Package: zlib1g\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackageWatchPaths paths = watch_paths(machine);
        paths.home = c.home.value_or("");
        auto look = look_at_packages(paths, empty_home.path() / "debian_version");
        ASSERT_FALSE(look);
        EXPECT_EQ(look.error().display(), "cannot examine " + c.path + ": " + c.cause);
    }
}

TEST(PackageWatchPaths, FromTheEnvironment) {
    struct Case {
        const char* name;
        const char* admin_dir;  // nullptr: unset
        const char* home;
        fs::path expected_admin_dir;
        fs::path expected_home;
    };
    const Case cases[] = {
        {"dpkg's default", nullptr, "/root", "/var/lib/dpkg", "/root"},
        {"an empty DPKG_ADMINDIR counts as unset", "", "/root", "/var/lib/dpkg", "/root"},
        {"DPKG_ADMINDIR", "/srv/dpkg", nullptr, "/srv/dpkg", ""},
        {"values taken as bytes, not only as text", "/srv/d\xf6kg", "/home/j\xf6rg", "/srv/d\xf6kg",
         "/home/j\xf6rg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto value = [](const char* text) {
            return text ? std::optional<std::string>(text) : std::nullopt;
        };
        PackageWatchPaths paths = package_watch_paths(value(c.admin_dir), value(c.home));
        EXPECT_EQ(paths.dpkg_admin_dir, c.expected_admin_dir);
        EXPECT_EQ(paths.home, c.expected_home);
    }
}

}  // namespace
}  // namespace zelvo_system_stats
