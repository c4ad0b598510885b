#include "state_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/environment.hpp"
#include "support/test_support.hpp"

namespace {

using namespace zelvo_system_stats;
namespace fs = std::filesystem;

TEST(StateFolder, TheFirstEntryOfStateDirectoryOrNone) {
    struct Case {
        std::optional<std::string> value;
        std::optional<std::filesystem::path> folder;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"/var/lib/zelvo-system-stats", "/var/lib/zelvo-system-stats"},
        {"/var/lib/a:/var/lib/b", "/var/lib/a"},
        {":/var/lib/b", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(state_folder_from(c.value), c.folder) << c.value.value_or("(unset)");
    }
}

// The one rule for an entry's safety, as the state folder and `.env`'s
// folder apply it: who owns it, and who else may write to it.
TEST(StateFolder, OtherWritersAreItsGroupOthersAndAStrangerOwner) {
    const uid_t self = 4711;
    const struct {
        const char* name;
        uid_t owner;
        mode_t mode;
        FolderOwner rule;
        std::optional<uid_t> stranger;
        bool group;
        bool others;
    } cases[] = {
        {"own, closed", self, 0700, FolderOwner{self}, std::nullopt, false, false},
        {"own, group and others read", self, 0755, FolderOwner{self}, std::nullopt, false, false},
        {"own, group writes", self, 0770, FolderOwner{self}, std::nullopt, true, false},
        {"own, others write", self, 0702, FolderOwner{self}, std::nullopt, false, true},
        {"root's, root not trusted", 0, 0700, FolderOwner{self}, 0, false, false},
        {"root's, root trusted too", 0, 0700, FolderOwner{self, true}, std::nullopt, false, false},
        {"a stranger's, root trusted too", 42, 0777, FolderOwner{self, true}, 42, true, true},
        {"a stranger's, any owner", 42, 0700, FolderOwner{}, std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat info {};
        info.st_uid = c.owner;
        info.st_mode = S_IFDIR | c.mode;
        const OtherWriters writers = other_writers(info, c.rule);
        EXPECT_EQ(writers.stranger, c.stranger);
        EXPECT_EQ(writers.group, c.group);
        EXPECT_EQ(writers.others, c.others);
        EXPECT_EQ(writers.none(), !c.stranger && !c.group && !c.others);
    }
}

// A folder is opened only when it is fit for the given owner: each thing
// that is wrong is named, and the files of one that fails are not read.
TEST(StateFolder, AFolderIsUsedOnlyWhenItsOwnerAndModeAreRight) {
    const zelvo_test::TempDir dir;
    const fs::path folder = dir.path() / "state";
    fs::create_directory(folder);
    std::ofstream(folder / "outbox") << "kept";
    const uid_t self = ::geteuid();
    const uid_t stranger = self + 4711;
    const struct {
        const char* name;
        fs::perms mode;
        FolderOwner owner;
        std::optional<FolderFault> fault;
        std::vector<std::string> named;
    } cases[] = {
        {"its own user's, others kept out",
         fs::perms::owner_all,
         FolderOwner{self},
         std::nullopt,
         {}},
        {"any owner's, judged by mode alone",
         fs::perms::owner_all | fs::perms::group_read,
         FolderOwner{},
         std::nullopt,
         {}},
        {"another user's",
         fs::perms::owner_all,
         FolderOwner{stranger},
         FolderFault::Owner,
         {"not to uid " + std::to_string(stranger)}},
        {"its group can write",
         fs::perms::owner_all | fs::perms::group_write,
         FolderOwner{self},
         FolderFault::Mode,
         {"its group can write to it"}},
        {"others can write, any owner",
         fs::perms::owner_all | fs::perms::others_write,
         FolderOwner{},
         FolderFault::Mode,
         {"(others can write to it)"}},
        {"both wrong: the owner comes first",
         fs::perms::all,
         FolderOwner{stranger},
         FolderFault::Owner,
         {"not to uid " + std::to_string(stranger), "its group and others"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::permissions(folder, c.mode, fs::perm_options::replace);
        const auto opened = StateFolder::open(folder, c.owner);
        if (!c.fault) {
            ASSERT_TRUE(opened) << opened.error().display();
            const auto read = opened->read("outbox", 100);
            ASSERT_TRUE(read && *read);
            EXPECT_EQ(**read, "kept");
            continue;
        }
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().fault, c.fault);
        EXPECT_NE(opened.error().step.find(folder.string()), std::string::npos)
            << opened.error().step;
        for (const auto& part : c.named)
            EXPECT_NE(opened.error().step.find(part), std::string::npos) << opened.error().step;
    }
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
}

}  // namespace
