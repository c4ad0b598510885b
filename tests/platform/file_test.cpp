#include "platform/file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/unique_fd.hpp"
#include "support/test_support.hpp"

namespace {

using zelvo_platform::IoKind;
using zelvo_platform::read_file;
using zelvo_platform::read_into;

// Bytes that are all different from their neighbours, so a piece read twice
// or left out shows.
std::string counting_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(i * 7 % 251);
    }
    return bytes;
}

TEST(ReadFile, GivesTheWholeFileUpToTheLimit) {
    zelvo_test::TempDir dir;
    struct Case {
        const char* name;
        std::size_t size;
        std::size_t limit;
    };
    // 8192 bytes are read first, then the buffer doubles.
    const Case cases[] = {
        {"empty file", 0, 0},
        {"small file", 9, 64},
        {"exactly the first read", 8192, 1 << 20},
        {"several reads", 100'000, 1 << 20},
        {"exactly the limit", 100'000, 100'000},
        {"exactly the limit, below the first read", 10, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = counting_bytes(c.size);
        auto read = read_file(dir.write("file", content), c.limit);
        ASSERT_TRUE(read.has_value()) << read.error().diagnostic();
        EXPECT_EQ(*read, content);
    }
}

TEST(ReadFile, AFileLongerThanTheLimitIsTooLarge) {
    zelvo_test::TempDir dir;
    for (const std::size_t limit : {std::size_t{0}, std::size_t{10}, std::size_t{99'999}}) {
        SCOPED_TRACE(limit);
        const auto path = dir.write("file", counting_bytes(limit + 1));
        auto read = read_file(path, limit);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().kind(), IoKind::FileTooLarge);
        EXPECT_EQ(read.error().display(),
                  path.string() + " holds more than " + std::to_string(limit) + " bytes");
    }
}

TEST(ReadFile, ReadsKernelFilesThatReportNoSize) {
    // /proc/self/status reports a size of 0 and holds a few hundred bytes.
    auto read = read_file("/proc/self/status", 1 << 20);
    ASSERT_TRUE(read.has_value()) << read.error().diagnostic();
    EXPECT_TRUE(read->starts_with("Name:")) << *read;
}

TEST(ReadFile, OpenAndReadFailuresAreTheSystemsErrors) {
    zelvo_test::TempDir dir;
    auto missing = read_file(dir.path() / "absent", 64);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");

    auto folder = read_file(dir.path(), 64);
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().code(), EISDIR);
}

TEST(ReadInto, FillsTheBufferFromTheCurrentPositionAndStopsWhenFull) {
    zelvo_test::TempDir dir;
    const auto path = dir.write("file", "0123456789");
    const zelvo_platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);

    std::string buffer(4, '.');
    auto count = read_into(fd.get(), buffer);
    ASSERT_TRUE(count.has_value());
    EXPECT_EQ(*count, 4u);
    EXPECT_EQ(buffer, "0123");

    std::string rest(10, '.');
    count = read_into(fd.get(), rest);
    ASSERT_TRUE(count.has_value());
    EXPECT_EQ(*count, 6u);
    EXPECT_EQ(rest, "456789....");

    count = read_into(-1, rest);
    ASSERT_FALSE(count.has_value());
    EXPECT_EQ(count.error().code(), EBADF);
}

// A file's times are kept as stat gives them, seconds and nanoseconds
// apart: in nanoseconds alone, a time past 2262 (which root may set) would
// not fit in 64 bits and two different times could compare equal.
TEST(FileStamp, KeepsTimesPastTheYear2262AsTheyAre) {
    zelvo_test::TempDir dir;
    const std::filesystem::path file = dir.write("dated", "x");
    const struct {
        const char* name;
        timespec time;
    } cases[] = {
        {"today's kind of time", {1'781'000'000, 123'456'789}},
        {"just before 2262 overflows nanoseconds", {9'223'372'035, 999'999'999}},
        {"2264", {9'300'000'000, 5}},
        {"the year 2446", {15'000'000'000, 999'999'999}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const timespec times[2] = {c.time, c.time};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << std::strerror(errno);
        auto stamp = zelvo_platform::file_stamp(file);
        ASSERT_TRUE(stamp.has_value()) << stamp.error().display();
        EXPECT_EQ(stamp->modified,
                  (zelvo_platform::FileStamp::Time{c.time.tv_sec, c.time.tv_nsec}));
    }
}

}  // namespace
