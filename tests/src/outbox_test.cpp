#include "outbox.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

#include <future>

#include "platform/log.hpp"
#include "platform/unique_fd.hpp"
#include "submission.hpp"
#include "support/test_support.hpp"

namespace {

using namespace zelvo_system_stats;
namespace fs = std::filesystem;

struct Sample {
    std::string created_at;
    std::string body;
};

Sample sample(int n) {
    const std::string at =
        "2026-12-17T10:" + std::string(n < 10 ? "0" : "") + std::to_string(n) + ":00.123";
    return {at,
            R"({"data":{"cpu_usage":)" + std::to_string(n) + R"(},"created_at":")" + at + "\"}"};
}

// Everything a folder's outbox file holds, in order (loaded from a copy, so
// the folder is not touched).
std::vector<Sample> loaded(const fs::path& folder) {
    const fs::path copy = folder.parent_path() / (folder.filename().string() + ".copy");
    fs::remove_all(copy);
    fs::create_directory(copy);
    fs::permissions(copy, fs::perms::owner_all);
    if (fs::is_regular_file(fs::symlink_status(folder / kOutboxFileName)))
        fs::copy_file(folder / kOutboxFileName, copy / kOutboxFileName);
    std::vector<Sample> seen;
    {
        const Outbox outbox(copy);
        for (const KeptRecord& record : outbox.records())
            seen.push_back({record.created_at, record.body});
    }
    fs::remove_all(copy);
    return seen;
}

bool same(const std::vector<Sample>& a, const std::vector<Sample>& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].created_at != b[i].created_at || a[i].body != b[i].body)
            return false;
    }
    return true;
}

std::string file_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void put_bytes(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

std::size_t warnings(const std::string& out) {
    std::size_t count = 0;
    for (auto at = out.find("[WARN] "); at != std::string::npos; at = out.find("[WARN] ", at + 1))
        ++count;
    return count;
}

void put_le(std::string& out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A record entry as the file holds it, whatever its sequence.
std::string record_entry(std::uint64_t sequence, const Sample& record) {
    const std::string payload = record.created_at + '\0' + record.body;
    std::string out(1, 'R');
    put_le(out, sequence, 8);
    put_le(out, payload.size(), 4);
    out += payload;
    put_le(out,
           crc32(0L, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size())), 4);
    return out;
}

class OutboxTest : public testing::Test {
  protected:
    void SetUp() override {
        zelvo_platform::log::install({zelvo_platform::log::LevelFilter::Info, false});
        folder_ = dir_.path() / "state";
        fs::create_directory(folder_);
        fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace);
    }

    // The file of an outbox that kept samples 1 to `count`.
    std::string file_of(int count) {
        {
            Outbox outbox(folder_);
            for (int n = 1; n <= count; ++n)
                outbox.keep(sample(n).created_at, sample(n).body);
        }
        std::string bytes = file_bytes(folder_ / kOutboxFileName);
        fs::remove(folder_ / kOutboxFileName);
        return bytes;
    }

    static std::vector<Sample> first(int count) {
        std::vector<Sample> samples;
        for (int n = 1; n <= count; ++n)
            samples.push_back(sample(n));
        return samples;
    }

    zelvo_test::TempDir dir_;
    fs::path folder_;
};

TEST_F(OutboxTest, KeptRecordsOutliveTheOutboxAndLeaveOnlyWhenDelivered) {
    {
        Outbox outbox(folder_);
        EXPECT_TRUE(outbox.on_disk());
        for (int n = 1; n <= 3; ++n)
            outbox.keep(sample(n).created_at, sample(n).body);
    }
    const auto mode = fs::status(folder_ / kOutboxFileName).permissions();
    EXPECT_EQ(mode, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(same(loaded(folder_), first(3)));

    {
        Outbox outbox(folder_);
        ASSERT_EQ(outbox.size(), 3u);
        outbox.remove_oldest(outbox.next_due()->sequence);
        outbox.keep(sample(4).created_at, sample(4).body);
    }
    EXPECT_TRUE(same(loaded(folder_), std::vector<Sample>{sample(2), sample(3), sample(4)}));

    {
        Outbox outbox(folder_);
        while (const KeptRecord* record = outbox.next_due())
            outbox.remove_oldest(record->sequence);
    }
    // Empty again: no file is left behind.
    EXPECT_TRUE(fs::is_empty(folder_));
}

// The check's look at a state folder: what waits, and the damage, with the
// folder left exactly as it was (a new file a kill left behind included).
TEST_F(OutboxTest, ALookAtTheFolderCountsWhatWaitsAndChangesNothing) {
    const std::string whole = file_of(3);
    const struct {
        const char* name;
        std::optional<std::string> file;
        std::size_t records;
        std::string oldest;
        bool damaged;
    } cases[] = {
        {"no file", std::nullopt, 0, "", false},
        {"an empty file", "", 0, "", false},
        {"three records", whole, 3, sample(1).created_at, false},
        {"cut inside the third", whole.substr(0, whole.size() - 3), 2, sample(1).created_at, true},
        {"not an outbox file", "not an outbox", 0, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder_);
        fs::create_directory(folder_);
        fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace);
        if (c.file)
            put_bytes(folder_ / kOutboxFileName, *c.file);
        put_bytes(folder_ / "outbox.new", "left by a kill");

        const auto look = look_at_outbox(folder_, FolderOwner::this_user());
        ASSERT_TRUE(look) << look.error().display();
        EXPECT_EQ(look->records, c.records);
        EXPECT_EQ(look->oldest, c.oldest);
        EXPECT_EQ(!look->damage.empty(), c.damaged) << look->damage;

        EXPECT_EQ(file_bytes(folder_ / "outbox.new"), "left by a kill");
        if (c.file)
            EXPECT_EQ(file_bytes(folder_ / kOutboxFileName), *c.file);
        else
            EXPECT_FALSE(fs::exists(folder_ / kOutboxFileName));
    }

    const auto missing = look_at_outbox(dir_.path() / "absent", FolderOwner::this_user());
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().display().find((dir_.path() / "absent").string()), std::string::npos);

    // A folder others can write to is not read (the rule: state_folder_test.cpp).
    fs::permissions(folder_, fs::perms::owner_all | fs::perms::others_write,
                    fs::perm_options::replace);
    const auto open_to_others = look_at_outbox(folder_, FolderOwner::this_user());
    ASSERT_FALSE(open_to_others);
    EXPECT_EQ(open_to_others.error().fault, FolderFault::Mode);
}

TEST_F(OutboxTest, NothingIsWrittenWhileNothingIsKept) {
    {
        Outbox outbox(folder_);
        EXPECT_EQ(outbox.size(), 0u);
        // A delivery of a record that is not the oldest changes nothing.
        outbox.remove_oldest(42);
    }
    EXPECT_TRUE(fs::is_empty(folder_));
}

TEST_F(OutboxTest, AFileCutShortAtAnyByteGivesTheRecordsBeforeTheCut) {
    const std::string whole = file_of(3);
    std::size_t last_count = 0;
    for (std::size_t length = 0; length <= whole.size(); ++length) {
        put_bytes(folder_ / kOutboxFileName, whole.substr(0, length));
        const std::vector<Sample> seen = loaded(folder_);
        const std::vector<Sample> all = first(3);
        ASSERT_LE(seen.size(), all.size()) << "cut at " << length;
        const std::vector<Sample> expected(all.begin(),
                                           all.begin() + static_cast<long>(seen.size()));
        ASSERT_TRUE(same(seen, expected)) << "cut at " << length;
        ASSERT_GE(seen.size(), last_count) << "cut at " << length;
        last_count = seen.size();

        // The outbox goes on from there: what it keeps next follows what it read.
        {
            Outbox outbox(folder_);
            outbox.keep(sample(9).created_at, sample(9).body);
        }
        std::vector<Sample> after = expected;
        after.push_back(sample(9));
        ASSERT_TRUE(same(loaded(folder_), after)) << "cut at " << length;
    }
    EXPECT_EQ(last_count, 3u);
}

TEST_F(OutboxTest, AFlippedByteNeverGivesARecordThatWasNotKept) {
    const std::string whole = file_of(3);
    for (std::size_t at = 0; at < whole.size(); ++at) {
        std::string damaged = whole;
        damaged[at] = static_cast<char>(damaged[at] ^ 0x10);
        put_bytes(folder_ / kOutboxFileName, damaged);
        const std::vector<Sample> seen = loaded(folder_);
        ASSERT_LT(seen.size(), 3u) << "flipped at " << at;
        const std::vector<Sample> all = first(3);
        const std::vector<Sample> expected(all.begin(),
                                           all.begin() + static_cast<long>(seen.size()));
        ASSERT_TRUE(same(seen, expected)) << "flipped at " << at;
    }
}

// What takes the file's place, and what the outbox makes of it: nothing is
// read through it, one WARN, and the records are kept in memory meanwhile.
struct UnreadablePlace {
    const char* name;
    void (*make)(const fs::path& folder, const std::string& valid_file);
    const char* warning;
    bool disk_comes_back;  // the next keep writes a file of its own in that place
};

const UnreadablePlace kUnreadablePlaces[] = {
    {"a folder",
     [](const fs::path& folder, const std::string&) {
         fs::create_directory(folder / kOutboxFileName);
     },
     "is not a regular file", false},
    {"a link to a valid outbox file",
     [](const fs::path& folder, const std::string& valid) {
         put_bytes(folder.parent_path() / "elsewhere", valid);
         fs::create_symlink(folder.parent_path() / "elsewhere", folder / kOutboxFileName);
     },
     "Too many levels of symbolic links", true},
    {"a file of something else",
     [](const fs::path& folder, const std::string&) {
         put_bytes(folder / kOutboxFileName, "not an outbox at all\n");
     },
     "it does not start as an outbox file", true},
};

TEST_F(OutboxTest, WhatIsNotAnOutboxFileIsNeitherReadNorFollowed) {
    const std::string valid = file_of(3);
    for (const auto& place : kUnreadablePlaces) {
        SCOPED_TRACE(place.name);
        fs::remove_all(folder_ / kOutboxFileName);
        place.make(folder_, valid);

        testing::internal::CaptureStdout();
        {
            Outbox outbox(folder_);
            EXPECT_EQ(outbox.size(), 0u);
            outbox.keep(sample(7).created_at, sample(7).body);
            EXPECT_EQ(outbox.size(), 1u);
            EXPECT_EQ(outbox.on_disk(), place.disk_comes_back);
        }
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(warnings(out), 1u) << out;
        EXPECT_NE(out.find(place.warning), std::string::npos) << out;
        if (place.disk_comes_back) {
            EXPECT_TRUE(same(loaded(folder_), std::vector<Sample>{sample(7)}));
        }
    }
    // The link's target was never written through.
    EXPECT_EQ(file_bytes(folder_.parent_path() / "elsewhere"), valid);
}

// An agent killed between creating the file and writing its first entry
// leaves it empty: it holds nothing, and goes at the next start, also when
// nothing is ever kept again.
TEST_F(OutboxTest, AnEmptyFileIsAnEmptyOutboxWithoutWarning) {
    put_bytes(folder_ / kOutboxFileName, "");
    testing::internal::CaptureStdout();
    {
        Outbox outbox(folder_);
        EXPECT_EQ(outbox.size(), 0u);
        EXPECT_TRUE(outbox.on_disk());
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(fs::is_empty(folder_));
}

TEST_F(OutboxTest, AFolderOthersCanWriteToIsNotUsed) {
    const std::string valid = file_of(3);
    put_bytes(folder_ / kOutboxFileName, valid);
    fs::permissions(folder_, fs::perms::all, fs::perm_options::replace);

    testing::internal::CaptureStdout();
    {
        Outbox outbox(folder_);
        EXPECT_EQ(outbox.size(), 0u);
        outbox.keep(sample(7).created_at, sample(7).body);
        outbox.keep(sample(8).created_at, sample(8).body);
        EXPECT_FALSE(outbox.on_disk());
        EXPECT_EQ(outbox.size(), 2u);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    // One WARN for the run of failures, not one per change.
    EXPECT_EQ(out.find("[WARN] "), out.rfind("[WARN] ")) << out;
    EXPECT_NE(out.find("others can write to it"), std::string::npos) << out;
    EXPECT_EQ(file_bytes(folder_ / kOutboxFileName), valid);

    // Mended, the disk is used again at the next change.
    fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace);
    {
        Outbox outbox(folder_);
        EXPECT_EQ(outbox.size(), 3u);
    }
}

TEST_F(OutboxTest, PastItsBoundsTheOldestGoWithOneWarningPerRun) {
    struct Bound {
        const char* name;
        int kept;
        std::size_t body_size;
        std::size_t expected_size;
    };
    const Bound bounds[] = {
        {"count", static_cast<int>(kOutboxMaxRecords) + 5, 100, kOutboxMaxRecords},
        {"bytes", 15, 100 * 1024, kOutboxMaxBytes / (100 * 1024 + 13)},
    };
    for (const auto& bound : bounds) {
        SCOPED_TRACE(bound.name);
        fs::remove_all(folder_ / kOutboxFileName);
        testing::internal::CaptureStdout();
        const auto at = [](int n) {
            return format_created_at(
                zelvo_platform::UtcTime{std::chrono::seconds(1'800'000'000 + n)});
        };
        {
            Outbox outbox(folder_);
            for (int n = 1; n <= bound.kept; ++n)
                outbox.keep(at(n), std::string(bound.body_size, 'x'));
            EXPECT_EQ(outbox.size(), bound.expected_size);
            EXPECT_LE(outbox.bytes(), kOutboxMaxBytes);
            const int dropped = bound.kept - static_cast<int>(bound.expected_size);
            EXPECT_EQ(outbox.next_due()->created_at, at(dropped + 1));
            // The run of drops ends when a record is delivered.
            outbox.remove_oldest(outbox.next_due()->sequence);
            const std::string out = testing::internal::GetCapturedStdout();
            EXPECT_EQ(out.find("[WARN] "), out.rfind("[WARN] ")) << out;
            EXPECT_NE(
                out.find("the " + std::to_string(dropped) + " oldest performance records, from " +
                         at(1) + " to " + at(dropped) + ", were dropped"),
                std::string::npos)
                << out;
        }
        EXPECT_EQ(loaded(folder_).size(), bound.expected_size - 1);
    }
}

std::set<std::string> lines_of(const fs::path& file) {
    std::set<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        lines.insert(line);
    return lines;
}

TEST_F(OutboxTest, KilledAtRandomMomentsItLosesNoKeptRecord) {
    const fs::path arrived = dir_.path() / "arrived";
    const fs::path kept = dir_.path() / "kept";
    std::mt19937 random(20261217);
    // The stand-in (tests/support/outbox_stand_in.cpp) is a program of its
    // own: a fork of this process would copy whatever lock another test's
    // thread held at that moment.
    const auto run_child = [&](std::uint64_t first_id, bool drain) {
        const std::string id = std::to_string(first_id);
        // The stand-in says on descriptor 3 when it has loaded the outbox,
        // so the random moment falls in its work however long it took to
        // start (under an emulator, a good part of a second).
        int started[2];
        ASSERT_EQ(::pipe2(started, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Its log lines (torn tails found) would only be noise.
            std::freopen("/dev/null", "w", stdout);
            ::dup2(started[1], 3);
            ::execl(ZELVO_OUTBOX_STAND_IN, ZELVO_OUTBOX_STAND_IN, folder_.c_str(), arrived.c_str(),
                    kept.c_str(), id.c_str(), drain ? "drain" : nullptr, nullptr);
            std::_Exit(127);
        }
        ::close(started[1]);
        char byte = 0;
        // One byte once it works, none when it ended before that.
        while (::read(started[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::close(started[0]);
        if (!drain) {
            // Each change is flushed to the disk, which takes milliseconds:
            // a child lives long enough for several.
            std::this_thread::sleep_for(std::chrono::microseconds(5'000 + random() % 60'000));
            ::kill(child, SIGKILL);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (drain) {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
    };
    for (std::uint64_t round = 0; round < 100; ++round)
        run_child((round + 1) * 1'000'000'000ULL, false);
    run_child(0, true);

    const std::set<std::string> kept_records = lines_of(kept);
    const std::set<std::string> arrived_records = lines_of(arrived);
    // Not a figure to reach: only a check that the loop kept something.
    EXPECT_GT(kept_records.size(), 10u);
    std::vector<std::string> lost;
    for (const auto& record : kept_records) {
        if (!arrived_records.contains(record))
            lost.push_back(record);
    }
    EXPECT_TRUE(lost.empty()) << lost.size() << " kept records never arrived, first "
                              << lost.front();
    std::string left;
    for (const auto& entry : fs::directory_iterator(folder_))
        left += " " + entry.path().filename().string() + " (" +
                std::to_string(fs::is_regular_file(entry) ? fs::file_size(entry) : 0) + " bytes)";
    EXPECT_EQ(left, "") << "left in the state folder after the last record arrived";
}

// A file that a newer agent wrote: an agent that cannot read it leaves it
// byte for byte as it is, whatever it keeps and delivers meanwhile, and says
// so once.
TEST_F(OutboxTest, AFileOfANewerFormatIsLeftAsItIs) {
    std::string newer = file_of(3);
    newer[8] = 2;
    newer += "Z and entries of a kind this version does not know";
    put_bytes(folder_ / kOutboxFileName, newer);

    testing::internal::CaptureStdout();
    for (int run = 0; run < 2; ++run) {
        Outbox outbox(folder_);
        EXPECT_EQ(outbox.size(), 0u);
        outbox.keep(sample(7).created_at, sample(7).body);
        outbox.keep(sample(8).created_at, sample(8).body);
        EXPECT_EQ(outbox.size(), 2u);
        EXPECT_FALSE(outbox.on_disk());
        // Emptied, it would remove a file of its own.
        while (const KeptRecord* record = outbox.next_due())
            outbox.remove_oldest(record->sequence);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(warnings(out), 2u) << out;  // one per run
    EXPECT_NE(out.find("has format version 2, newer than this agent reads (format 1)"),
              std::string::npos)
        << out;
    EXPECT_EQ(file_bytes(folder_ / kOutboxFileName), newer);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
}

// Format 1 as the agents that wrote it left it (records 1 to 3 kept, the
// first delivered): read whole by this version, and written the same way.
TEST_F(OutboxTest, AFileOfFormatOneIsReadAndWrittenAsBefore) {
    const std::string fixture = file_bytes(zelvo_test::fixture("outbox/format-1"));
    ASSERT_FALSE(fixture.empty());
    put_bytes(folder_ / kOutboxFileName, fixture);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(same(loaded(folder_), std::vector<Sample>{sample(2), sample(3)}));
    EXPECT_EQ(warnings(testing::internal::GetCapturedStdout()), 0u);

    fs::remove(folder_ / kOutboxFileName);
    {
        Outbox outbox(folder_);
        for (int n = 1; n <= 3; ++n)
            outbox.keep(sample(n).created_at, sample(n).body);
        outbox.remove_oldest(outbox.next_due()->sequence);
    }
    EXPECT_EQ(file_bytes(folder_ / kOutboxFileName), fixture);
}

// A second agent on the same state folder: it neither reads nor writes the
// first one's file, and says who holds it.
TEST_F(OutboxTest, ASecondOutboxOnTheFolderLeavesItToTheFirst) {
    testing::internal::CaptureStdout();
    {
        Outbox first(folder_);
        first.keep(sample(1).created_at, sample(1).body);
        {
            Outbox second(folder_);
            EXPECT_EQ(second.size(), 0u);
            second.keep(sample(2).created_at, sample(2).body);
            second.keep(sample(3).created_at, sample(3).body);
            EXPECT_EQ(second.size(), 2u);
            EXPECT_FALSE(second.on_disk());
            first.keep(sample(4).created_at, sample(4).body);
            EXPECT_TRUE(first.on_disk());
        }
        first.keep(sample(5).created_at, sample(5).body);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(warnings(out), 1u) << out;
    EXPECT_NE(out.find("is in use by another agent (PID " + std::to_string(::getpid()) + ")"),
              std::string::npos)
        << out;
    EXPECT_TRUE(same(loaded(folder_), std::vector<Sample>{sample(1), sample(4), sample(5)}));

    // The lock goes with its outbox.
    {
        Outbox again(folder_);
        EXPECT_EQ(again.size(), 3u);
        EXPECT_TRUE(again.on_disk());
    }
}

// A FIFO in the place of the file or of the new file: keep() never waits
// for a reader, writes nothing into it, warns once and keeps the record in
// memory; the next change writes a file of its own.
TEST_F(OutboxTest, AFifoInTheFilesPlaceNeverStopsKeep) {
    const struct {
        const char* fifo;
        bool reader;
    } cases[] = {
        {"outbox", false},
        {"outbox", true},
        {"outbox.new", false},
        {"outbox.new", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fifo) + (c.reader ? " with a reader" : " without a reader"));
        fs::remove_all(folder_);
        fs::create_directory(folder_);
        fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace);
        // A damaged file makes the next keep write the file anew, through
        // the new file; without one it appends to the file.
        const bool through_new_file = std::string(c.fifo) == "outbox.new";
        if (through_new_file)
            put_bytes(folder_ / kOutboxFileName, "not an outbox");

        const fs::path fifo = folder_ / c.fifo;
        bool returned = false;
        std::size_t size = 0;
        bool on_disk_after_fifo = true;
        bool on_disk_after_next = false;
        ssize_t read_from_fifo = 0;
        testing::internal::CaptureStdout();
        {
            Outbox outbox(folder_);
            ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
            zelvo_platform::UniqueFd reader;
            if (c.reader)
                reader = zelvo_platform::UniqueFd(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
            auto kept = std::async(std::launch::async,
                                   [&] { outbox.keep(sample(1).created_at, sample(1).body); });
            returned = kept.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
            if (!returned) {
                // Let the stuck open go, so the test can end.
                zelvo_platform::UniqueFd release(::open(fifo.c_str(), O_RDWR | O_NONBLOCK));
                kept.wait();
            }
            size = outbox.size();
            on_disk_after_fifo = outbox.on_disk();
            if (reader) {
                char byte = 0;
                read_from_fifo = ::read(reader.get(), &byte, 1);
            }
            outbox.keep(sample(2).created_at, sample(2).body);
            on_disk_after_next = outbox.on_disk();
        }
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(returned) << "keep() waits on the FIFO";
        EXPECT_EQ(size, 1u);
        EXPECT_FALSE(on_disk_after_fifo);
        EXPECT_LE(read_from_fifo, 0) << "written into the FIFO";
        EXPECT_TRUE(on_disk_after_next);
        EXPECT_EQ(warnings(out), through_new_file ? 2u : 1u) << out;  // and the damaged file's
        EXPECT_NE(out.find(fifo.string()), std::string::npos) << out;
        EXPECT_TRUE(same(loaded(folder_), first(2)));
    }
}

// A record whose sequence leaves no room after it (a damaged or foreign
// file): it is damage, and what is kept after it survives every reload.
TEST_F(OutboxTest, ASequenceAtTheTopIsDamageAndNeverWrapsAround) {
    const struct {
        const char* name;
        std::uint64_t sequence;
        bool damage;
    } cases[] = {
        {"the largest", ~std::uint64_t{0}, true},
        {"the limit", kOutboxSequenceLimit, true},
        {"just below the limit", kOutboxSequenceLimit - 1, false},
    };
    const std::string header = file_of(1).substr(0, 12);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put_bytes(folder_ / kOutboxFileName,
                  header + record_entry(1, sample(1)) + record_entry(c.sequence, sample(2)));
        testing::internal::CaptureStdout();
        {
            Outbox outbox(folder_);
            EXPECT_EQ(outbox.size(), c.damage ? 1u : 2u);
            outbox.keep(sample(3).created_at, sample(3).body);
        }
        {
            Outbox outbox(folder_);
            outbox.keep(sample(4).created_at, sample(4).body);
        }
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(warnings(out), c.damage ? 1u : 0u) << out;
        const std::vector<Sample> expected =
            c.damage ? std::vector<Sample>{sample(1), sample(3), sample(4)} : first(4);
        EXPECT_TRUE(same(loaded(folder_), expected));
        fs::remove(folder_ / kOutboxFileName);
    }
}

// A record whose checksum holds but whose created_at is no timestamp (ESC
// sequences and a line break that would forge a log line): damage at load,
// and nothing of it reaches the log or the look at the folder.
TEST_F(OutboxTest, ACreatedAtThatIsNotATimestampIsDamageAndNeverShown) {
    const std::string forged = "2026-12-17T10:02:00\x1b[2K\r\n[ERROR] forged line";
    const std::string file =
        file_of(1) + record_entry(2, Sample{forged, sample(2).body}) + record_entry(3, sample(3));
    put_bytes(folder_ / kOutboxFileName, file);

    const auto look = look_at_outbox(folder_, FolderOwner::this_user());
    ASSERT_TRUE(look) << look.error().display();
    EXPECT_EQ(look->records, 1u);
    EXPECT_EQ(look->oldest, sample(1).created_at);
    EXPECT_NE(look->damage.find("created_at is not a timestamp"), std::string::npos)
        << look->damage;

    testing::internal::CaptureStdout();
    EXPECT_TRUE(same(loaded(folder_), first(1)));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(warnings(out), 1u) << out;
    EXPECT_NE(out.find("created_at is not a timestamp"), std::string::npos) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    EXPECT_EQ(out.find("forged"), std::string::npos) << out;
}

}  // namespace
