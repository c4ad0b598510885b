/*
 * Checks the outbox file's byte format in memory, without touching a disk: a header followed by
 * record and front entries is built as one string and given to parse_outbox. The tests cover the
 * round trip, the timestamp rule for created_at, and damage, where parsing stops but keeps the
 * records already read. Sequence numbers must grow from record to record, and the highest one
 * outlives the removal of older records.
 */
#include "outbox_format.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/text_format.hpp"
#include "submission.hpp"

namespace {

using namespace zelvo_system_stats;

// Records of every shape a body can take: empty, binary, a NUL byte inside.
const std::vector<KeptRecord> kRecords = {
    {1, "2026-12-17T10:01:00", R"({"data":{"cpu_usage":1}})"},
    {2, "2026-12-17T10:02:00.120", ""},
    {7, "2026-12-17T10:07:00.000250", std::string("\xff\x00\x1b[2K\n", 6)},
};

TEST(OutboxFormat, RecordsReadBackAsTheyWereWritten) {
    std::string file = outbox_header();
    for (const auto& record : kRecords)
        file += record_entry(record);
    ParsedOutbox parsed = parse_outbox(file);
    EXPECT_EQ(parsed.damage, "");
    // The loop below indexes parsed.records by the same positions, so a wrong count has to end the
    // test here.
    ASSERT_EQ(parsed.records.size(), kRecords.size());
    for (std::size_t i = 0; i < kRecords.size(); ++i) {
        EXPECT_EQ(parsed.records[i].sequence, kRecords[i].sequence);
        EXPECT_EQ(parsed.records[i].created_at, kRecords[i].created_at);
        EXPECT_EQ(parsed.records[i].body, kRecords[i].body);
    }
    EXPECT_EQ(parsed.last_sequence, 7u);

    // A front entry takes every record below it, the newest number stays.
    parsed = parse_outbox(file + front_entry(7));
    // Of the sequences 1, 2 and 7, the front entry drops the first two and keeps its own number.
    ASSERT_EQ(parsed.records.size(), 1u);
    EXPECT_EQ(parsed.records.front().sequence, 7u);
    EXPECT_EQ(parsed.last_sequence, 7u);
}

// Every created_at the agent stamps is one, and nothing else is: a text
// from the file that reaches a log line or the check is a timestamp.
TEST(OutboxFormat, ACreatedAtIsATimestampAsTheAgentStampsIt) {
    using namespace std::chrono;
    const zelvo_platform::UtcTime base{seconds(1'797'000'000)};
    // No fraction, then milliseconds, microseconds and nanoseconds: the check must accept each
    // length of fraction the formatter writes, and the clock's zero point too.
    for (const auto time : {base, base + milliseconds(120), base + microseconds(250),
                            base + nanoseconds(123'456'789), zelvo_platform::UtcTime{}}) {
        const std::string text = format_created_at(time);
        EXPECT_TRUE(is_created_at(text)) << text;
    }
    // Several of these have the right shape and fail only on their values, such as February 30 or
    // second 60. A two-digit fraction is refused, although .120 is valid, and the leading plus
    // sign catches a number parser that takes signs.
    for (const char* text : {
             "",
             "2026-12-17T10:01:00\x1b[2K\r\n[ERROR] forged",
             "2026-12-17T10:01:00\n",
             "2026-12-17T10:01:00Z",
             "2026-12-17 10:01:00",
             "2026-12-17T10:01:00.12",
             "2026-12-17T10:01:00.",
             "2026-12-17T10:01:0x",
             "2026-02-30T10:01:00",
             "2026-13-01T10:01:00",
             "2026-12-17T24:00:00",
             "2026-12-17T10:60:00",
             "2026-12-17T10:01:60",
             "+026-12-17T10:01:00",
         }) {
        // Some of these texts hold control bytes, so a failure prints them escaped.
        EXPECT_FALSE(is_created_at(text)) << zelvo_platform::debug_escape(text);
    }
}

// What stops reading, and what comes before it is kept.
TEST(OutboxFormat, DamageStopsReadingAndKeepsWhatCameBefore) {
    // One good record comes before the damage in the entry cases, so the length of this string is
    // also the offset at which the damage must be reported.
    const std::string first = outbox_header() + record_entry(kRecords[0]);
    std::string newer = outbox_header();
    // The version follows the eight-byte mark, with its low byte first.
    newer[8] = 3;
    // Sequence 1 after sequence 1 is refused because numbers must strictly grow. The whole entry
    // of the second record takes 41 bytes, so 20 of them end inside its created_at.
    const struct {
        const char* name;
        std::string file;
        std::size_t records;
        std::string damage;
        std::uint64_t newer_version;
    } cases[] = {
        {"not an outbox file", "ZSOUTBOY" + outbox_header().substr(8), 0,
         "it does not start as an outbox file", 0},
        {"a newer format", newer + "anything", 0,
         "it has format version 3, which this version (format 1) cannot read", 3},
        {"a created_at holding control sequences",
         first + record_entry({2, "2026-12-17T10:02:00\x1b[2K\r\n[ERROR] forged", "{}"}), 1,
         "a record's created_at is not a timestamp", 0},
        {"a sequence that does not grow", first + record_entry({1, "2026-12-17T10:02:00", "{}"}), 1,
         "a record entry is malformed", 0},
        {"an entry cut short", first + record_entry(kRecords[1]).substr(0, 20), 1,
         "the last entry is cut short", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ParsedOutbox parsed = parse_outbox(c.file);
        EXPECT_EQ(parsed.records.size(), c.records);
        // Damage inside the entries is placed: it follows the first record.
        const std::string where = c.damage.starts_with("it ")
                                      ? ""
                                      : "at byte " + std::to_string(first.size()) + " of " +
                                            std::to_string(c.file.size()) + ": ";
        // Damage to the file as a whole starts with "it " and carries no position. For the entry
        // cut short, the first 73 bytes are good and 20 follow, so the text begins "at byte 73 of
        // 93: ".
        EXPECT_EQ(parsed.damage, where + c.damage);
        EXPECT_EQ(parsed.newer_version, c.newer_version);
    }
}

}  // namespace
