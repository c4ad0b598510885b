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

#include "support/test_support.hpp"

namespace zelvo_system_stats {
namespace {

namespace fs = std::filesystem;
using zelvo_test::TempDir;

// Replaces `file` as dpkg and guix do: a new file renamed into place.
void replace(const fs::path& file, const std::string& content) {
    fs::path next = file;
    next += ".new";
    {
        std::FILE* out = std::fopen(next.c_str(), "w");
        ASSERT_NE(out, nullptr) << next;
        std::fputs(content.c_str(), out);
        std::fclose(out);
    }
    fs::rename(next, file);
}

// Sets the modification time of `path` far back, as dpkg left it long ago,
// so that a change now shows in its times whatever their granularity.
void age(const fs::path& path) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1'600'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A Debian machine's marker and dpkg folder, with one entry in dpkg's journal.
class FakeDpkg {
  public:
    FakeDpkg() {
        dir_.write("etc/debian_version", "12.11\n");
        dir_.write("dpkg/status", "Package: zlib1g\nStatus: install ok installed\n");
        dir_.write("dpkg/updates/0000", "Package: zlib1g\n");
        dir_.write("dpkg/lock", "");
        age(admin_dir() / "updates");
    }
    fs::path admin_dir() const { return dir_.path() / "dpkg"; }
    PackageWatchPaths paths() const {
        return {dir_.path() / "etc/debian_version", admin_dir(), ""};
    }

  private:
    TempDir dir_;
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
         [](const fs::path& dir) { replace(dir / "lock", "x"); }, false},
        {"status replaced by a new file",
         [](const fs::path& dir) {
             replace(dir / "status", "Package: zlib1g\nStatus: install ok installed\n");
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
         [](const fs::path& dir) { replace(dir / "updates/0001", "Package: curl\n"); }, true},
        {"the journal emptied, as at dpkg's checkpoint",
         [](const fs::path& dir) { fs::remove(dir / "updates/0000"); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDpkg dpkg;
        auto before = look_at_packages(dpkg.paths());
        ASSERT_TRUE(before) << before.error().display();
        c.act(dpkg.admin_dir());
        auto after = look_at_packages(dpkg.paths());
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
        FakeDpkg dpkg;
        const fs::path status = dpkg.admin_dir() / "status";
        ASSERT_EQ(::truncate(status.c_str(), size), 0) << std::strerror(errno);
        auto before = look_at_packages(dpkg.paths());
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
        auto after = look_at_packages(dpkg.paths());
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
             replace(dir, "");
         },
         "status", "Not a directory (os error 20)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDpkg dpkg;
        c.break_it(dpkg.admin_dir());
        auto look = look_at_packages(dpkg.paths());
        ASSERT_FALSE(look);
        const std::string path = (dpkg.admin_dir() / c.path).string();
        EXPECT_EQ(look.error().path(), path);
        EXPECT_EQ(look.error().display(), "cannot examine " + path + ": " + c.cause);
    }
}

// A Guix user's profile: ~/.guix-profile leads to the profile link, which
// leads to a numbered generation link, which leads to a store item.
class FakeGuixProfile {
  public:
    FakeGuixProfile() {
        fs::create_directories(home());
        fs::create_directories(dir_.path() / "profiles");
        switch_to(1);
        fs::create_symlink(dir_.path() / "profiles/guix-profile", home() / ".guix-profile");
    }
    fs::path home() const { return dir_.path() / "home"; }
    PackageWatchPaths paths() const { return {dir_.path() / "no-debian_version", "", home()}; }
    fs::path store_item(int generation) const {
        return dir_.path() / "store" / (std::to_string(generation) + "-profile");
    }

    // Makes `generation` the current one, as guix does after a change or a
    // roll-back: a new profile link renamed over the old one.
    void switch_to(int generation) const {
        const fs::path profiles = dir_.path() / "profiles";
        const std::string link = "guix-profile-" + std::to_string(generation) + "-link";
        fs::create_directories(store_item(generation));
        if (!fs::is_symlink(profiles / link)) {
            fs::create_symlink(store_item(generation), profiles / link);
        }
        fs::create_symlink(link, profiles / "guix-profile.new");
        fs::rename(profiles / "guix-profile.new", profiles / "guix-profile");
    }

  private:
    TempDir dir_;
};

TEST(PackageWatchLook, FollowsTheGuixProfileToItsGeneration) {
    FakeGuixProfile guix;
    auto first = look_at_packages(guix.paths());
    ASSERT_TRUE(first) << first.error().display();
    ASSERT_EQ(first->files.size(), 1u);
    EXPECT_EQ(first->files[0].path, fs::canonical(guix.store_item(1)).string());
    EXPECT_EQ(look_at_packages(guix.paths()).value(), *first);

    guix.switch_to(2);
    auto second = look_at_packages(guix.paths());
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);

    guix.switch_to(1);  // a roll-back differs from the generation it leaves
    EXPECT_EQ(look_at_packages(guix.paths()).value(), *first);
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
    FakeDpkg dpkg;  // a dpkg folder that is there, but no marker
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackageWatchPaths paths = dpkg.paths();
        paths.debian_marker = empty_home.path() / "debian_version";
        paths.home = c.home.value_or("");
        auto look = look_at_packages(paths);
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
        zelvo_platform::Environment::Variables variables;
        if (c.admin_dir) {
            variables["DPKG_ADMINDIR"] = c.admin_dir;
        }
        if (c.home) {
            variables["HOME"] = c.home;
        }
        PackageWatchPaths paths =
            package_watch_paths_from_environment(zelvo_platform::Environment::from_map(variables));
        EXPECT_EQ(paths.dpkg_admin_dir, c.expected_admin_dir);
        EXPECT_EQ(paths.home, c.expected_home);
        EXPECT_EQ(paths.debian_marker, "/etc/debian_version");
    }
}

}  // namespace
}  // namespace zelvo_system_stats
