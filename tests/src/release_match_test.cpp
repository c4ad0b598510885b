/*
 * Checks how the release an agent was built for is compared with the one an os-release file names.
 * os_release_codename takes the codename from the text, compare_release reads the file and gives
 * either a comparison or an error, and release_warning turns a mismatch into advice for the
 * start-up log or into nothing. The tests pass the build's codename, the list of releases with
 * builds and the file's path as arguments, so the results do not depend on the machine they run
 * on.
 */
#include "release_match.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace {

using zelvo_system_stats::compare_release;
using zelvo_system_stats::os_release_codename;
using zelvo_system_stats::release_warning;

// Codenames separated by spaces. The tests pass a shorter list, or a device outside this one, to
// get the case without a build.
constexpr std::string_view kWithBuilds = "bookworm trixie";

// The codename as Debian, Raspberry Pi OS and hand-edited files write it.
TEST(OsReleaseCodename, TakesTheLastPlainOrQuotedCodename) {
    // A value that is empty, has an unclosed quote or holds a control character gives no codename
    // at all, not a shortened one. The text may end without a newline, as the "last one counts"
    // case does.
    const struct {
        const char* name;
        const char* text;
        std::optional<std::string> codename;
    } cases[] = {
        {"Debian 13",
         "PRETTY_NAME=\"Debian GNU/Linux 13 (trixie)\"\nVERSION_ID=\"13\"\n"
         "VERSION_CODENAME=trixie\nID=debian\n",
         "trixie"},
        {"double quotes", "VERSION_CODENAME=\"bookworm\"\n", "bookworm"},
        {"single quotes, CRLF", "VERSION_CODENAME='bookworm'\r\n", "bookworm"},
        {"last one counts", "VERSION_CODENAME=bookworm\nVERSION_CODENAME=trixie", "trixie"},
        {"only at a line's start", "DEBIAN_VERSION_CODENAME=trixie\n# VERSION_CODENAME=x\n",
         std::nullopt},
        {"none", "ID=debian\n", std::nullopt},
        {"empty", "VERSION_CODENAME=\n", std::nullopt},
        {"not a codename", "VERSION_CODENAME=\"tri\x1b[2Jxie\"\n", std::nullopt},
        {"unbalanced quote", "VERSION_CODENAME=\"trixie\n", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(os_release_codename(c.text), c.codename) << c.name;
    }
}

TEST(CompareRelease, TheFilesCodenameOrWhyThereIsNone) {
    zelvo_test::TempDir dir;
    const auto trixie = dir.write("trixie", "ID=debian\nVERSION_CODENAME=trixie\n");
    // Readable but without the codename line, which has to give another error than a file that
    // cannot be read.
    const auto nameless = dir.write("nameless", "ID=debian\n");

    // The arguments are the agent's release, the list of builds and the device's file. A mismatch
    // is still a value here: errors are kept for a device whose codename cannot be told.
    const auto other = compare_release("bookworm", kWithBuilds, trixie);
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->device, "trixie");
    EXPECT_FALSE(other->matches());
    EXPECT_TRUE(other->device_has_build);
    // Same agent and same device, but trixie is no longer in the list, so this flag follows the
    // list and not the match.
    EXPECT_FALSE(compare_release("bookworm", "bookworm", trixie)->device_has_build);
    EXPECT_TRUE(compare_release("trixie", kWithBuilds, trixie)->matches());

    const auto none = compare_release("bookworm", kWithBuilds, nameless);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().display(), nameless.string() + " names no VERSION_CODENAME");
    EXPECT_EQ(none.error().diagnostic(), "NoCodename { path: \"" + nameless.string() + "\" }");

    const auto missing = compare_release("bookworm", kWithBuilds, dir.path() / "missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().display(), "cannot read " + (dir.path() / "missing").string() +
                                             ": No such file or directory (os error 2)");
    // Only the start is compared, because the path of the temporary folder and the cause come
    // after it.
    EXPECT_TRUE(missing.error().diagnostic().starts_with("Unreadable { path: \""))
        << missing.error().diagnostic();
}

// Start-up warns only of another release, and names the line to change.
TEST(ReleaseWarning, OnlyForAnotherReleaseWithTheSourceLineToChange) {
    zelvo_test::TempDir dir;
    const auto trixie = dir.write("os-release", "VERSION_CODENAME=trixie\n");

    EXPECT_EQ(release_warning("bookworm", kWithBuilds, trixie),
              "This agent is the build for Debian bookworm, but the device runs trixie (" +
                  trixie.string() +
                  "), and apt installs the build for trixie only once the agent's source names "
                  "it: in "
                  "/etc/apt/sources.list.d/zelvo-system-stats.sources, change \"Suites: "
                  "bookworm\" to \"Suites: trixie\", then run apt update and apt full-upgrade");
    EXPECT_EQ(release_warning("trixie", kWithBuilds, trixie), std::nullopt);
    // A device whose release the packages are not built for (another
    // distribution that installs a Debian build) has no build to change to.
    const auto noble = dir.write("noble", "ID=ubuntu\nVERSION_CODENAME=noble\n");
    // The releases differ here too, yet "noble" is not in the list, so advice to change the source
    // line would lead to no build.
    EXPECT_EQ(release_warning("trixie", kWithBuilds, noble), std::nullopt);
    // A build for no release, or a device that names none: nothing to say
    // at start-up (the check says why).
    EXPECT_EQ(release_warning("", kWithBuilds, trixie), std::nullopt);
    // compare_release reports this file as an error, which release_warning turns into silence.
    EXPECT_EQ(release_warning("bookworm", kWithBuilds, dir.path() / "missing"), std::nullopt);
}

}  // namespace
