// The outbox file's format: how kept records are written as bytes and read
// back. Pure functions of bytes: nothing here touches the disk or logs.
//
// The file is an append-only log: a header (magic "ZSOUTBOX" and the format
// version, 4 bytes little-endian), then entries, each
//   kind (1 byte: 'R' a record kept, 'F' the oldest record still kept),
//   sequence (8 bytes LE), payload length (4 bytes LE), payload,
//   CRC-32 of all the entry's bytes before it (4 bytes LE).
// A record's payload is its created_at text, a NUL byte and the envelope's
// JSON; an 'F' entry has none and says every record of a lower sequence is
// gone. Sequences stay below kOutboxSequenceLimit: a higher one is damage,
// and so is a created_at that is not a timestamp as the agent writes them.
//
// Versions: the magic stays as it is, and a change that an agent reading
// this format could not read whole comes with a higher version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace zelvo_system_stats {

inline constexpr std::uint32_t kOutboxFormatVersion = 1;
// Past any sequence an outbox reaches (one record every 300 s), far from
// wrapping around.
inline constexpr std::uint64_t kOutboxSequenceLimit = std::uint64_t{1} << 63;
// The magic and the version.
inline constexpr std::size_t kOutboxHeaderSize = 8 + 4;
// What a record's entry adds to its size(): the entry's head (kind,
// sequence, length) and tail (CRC), and the NUL byte between created_at and
// the envelope.
inline constexpr std::size_t kRecordEntryOverhead = (1 + 8 + 4) + 4 + 1;

// One kept record: its place in the order, the created_at text of its
// envelope (for log lines) and the envelope's JSON, sent again as it is.
struct KeptRecord {
    std::uint64_t sequence = 0;
    std::string created_at;
    std::string body;

    // What the record counts against the outbox's bound of bytes.
    std::size_t size() const { return created_at.size() + body.size(); }
};

// The header of a file of kOutboxFormatVersion.
[[nodiscard]] std::string outbox_header();
// The entry that keeps `record`.
[[nodiscard]] std::string record_entry(const KeptRecord& record);
// The entry saying that every record below `sequence` is gone.
[[nodiscard]] std::string front_entry(std::uint64_t sequence);

// Whether `text` is a created_at as envelopes carry it: "2024-03-07T09:05:03"
// (a real date and time of day), then nothing or a fraction of 3, 6 or 9
// digits.
[[nodiscard]] bool is_created_at(std::string_view text);

// What a file's bytes hold: its records, and where reading stopped.
struct ParsedOutbox {
    std::deque<KeptRecord> records;
    std::uint64_t last_sequence = 0;
    // The file's format version when it is newer than this agent reads.
    std::uint64_t newer_version = 0;
    // Empty when the whole file was read; otherwise why reading stopped
    // ("at byte 40 of 77: an entry does not match its checksum"). The
    // records are those before the first entry that is torn, damaged or
    // malformed.
    std::string damage;
};

[[nodiscard]] ParsedOutbox parse_outbox(std::string_view bytes);

}  // namespace zelvo_system_stats
