/*
 * Turns records into the bytes of the outbox log and back, working on strings in memory only. The
 * log is a header followed by framed entries, and Outbox builds it by writing outbox_header() once
 * and then adding the results of record_entry() and front_entry(). parse_outbox() replays those
 * entries in file order: a record entry adds at the back, a front entry drops from the front, so
 * what remains is the queue as of the last good entry. It stops at the first entry it cannot
 * accept and returns the records up to there together with the reason.
 */
#include "outbox_format.hpp"

#include <zlib.h>

#include <algorithm>
#include <chrono>

namespace zelvo_system_stats {

namespace {

constexpr std::string_view kMagic = "ZSOUTBOX";
static_assert(kOutboxHeaderSize == kMagic.size() + 4);
// kind, sequence, payload length
constexpr std::size_t kEntryHeadSize = 1 + 8 + 4;
constexpr std::size_t kEntryTailSize = 4;
// The 1 is the NUL that record_entry() puts between created_at and body, so a record costs 13 + 4
// + 1 = 18 bytes beyond its two texts. Outbox::store_entry() relies on this sum to judge when the
// log has outgrown its live records.
static_assert(kRecordEntryOverhead == kEntryHeadSize + kEntryTailSize + 1);
constexpr char kRecordEntry = 'R';
constexpr char kFrontEntry = 'F';

void put_le(std::string& out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// The caller must have checked that `width` bytes exist at `at`. The cast to unsigned char keeps a
// byte such as 0xff from being sign-extended over the higher bits.
std::uint64_t get_le(std::string_view bytes, std::size_t at, int width) {
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

std::uint32_t crc_of(std::string_view bytes) {
    return static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

std::string entry(char kind, std::uint64_t sequence, std::string_view payload) {
    std::string out;
    out.reserve(kEntryHeadSize + payload.size() + kEntryTailSize);
    out.push_back(kind);
    put_le(out, sequence, 8);
    put_le(out, payload.size(), 4);
    out += payload;
    // The checksum covers head and payload, and is computed before its own four bytes are added.
    put_le(out, crc_of(out), 4);
    return out;
}

// The number written in `width` decimal digits at `at` of `text`, or -1.
int digits_at(std::string_view text, std::size_t at, std::size_t width) {
    int value = 0;
    for (std::size_t i = at; i < at + width; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// Why the header of `bytes` cannot be read by this agent, if it cannot.
std::string header_damage(std::string_view bytes, ParsedOutbox& parsed) {
    if (bytes.size() < kOutboxHeaderSize || bytes.substr(0, kMagic.size()) != kMagic)
        return "it does not start as an outbox file";
    const auto version = get_le(bytes, kMagic.size(), 4);
    if (version == kOutboxFormatVersion)
        return {};
    // Only a newer version sets newer_version, which makes Outbox leave the file alone; an older
    // one is plain damage, and the file may be written anew.
    if (version > kOutboxFormatVersion)
        parsed.newer_version = version;
    return "it has format version " + std::to_string(version) + ", which this version (format " +
           std::to_string(kOutboxFormatVersion) + ") cannot read";
}

// Takes in the record entry of `sequence` with `payload`: empty when it is
// well formed, otherwise what is wrong with it.
std::string take_record(ParsedOutbox& parsed, std::uint64_t sequence, std::string_view payload) {
    const auto separator = payload.find('\0');
    // Sequences must rise strictly, since a front entry drops records by comparing with the front
    // alone. The first NUL separates, so a body may itself contain NULs.
    if (separator == std::string_view::npos || sequence <= parsed.last_sequence)
        return "a record entry is malformed";
    if (sequence >= kOutboxSequenceLimit)
        return "a record's sequence is out of range";
    const std::string_view created_at = payload.substr(0, separator);
    if (!is_created_at(created_at))
        return "a record's created_at is not a timestamp";
    parsed.records.push_back(
        KeptRecord{sequence, std::string(created_at), std::string(payload.substr(separator + 1))});
    // Front entries never lower this, so Outbox::load() numbers on from the last record read even
    // if it has since left.
    parsed.last_sequence = sequence;
    return {};
}

}  // namespace

std::string outbox_header() {
    std::string out(kMagic);
    put_le(out, kOutboxFormatVersion, 4);
    return out;
}

std::string record_entry(const KeptRecord& record) {
    std::string payload = record.created_at;
    payload.push_back('\0');
    payload += record.body;
    return entry(kRecordEntry, record.sequence, payload);
}

std::string front_entry(std::uint64_t sequence) {
    return entry(kFrontEntry, sequence, {});
}

bool is_created_at(std::string_view text) {
    constexpr std::string_view kShape = "0000-00-00T00:00:00";
    // The min keeps a text shorter than the shape from wrapping below zero. The fraction counts
    // its dot: 4, 7 or 10 characters are 3, 6 or 9 digits, which still fit digits_at()'s int.
    const std::size_t fraction = text.size() - std::min(text.size(), kShape.size());
    if (text.size() < kShape.size() ||
        (fraction != 0 && fraction != 4 && fraction != 7 && fraction != 10))
        return false;
    for (std::size_t at : {4, 7}) {
        if (text[at] != '-')
            return false;
    }
    if (text[10] != 'T' || text[13] != ':' || text[16] != ':')
        return false;
    if (fraction != 0 && (text[19] != '.' || digits_at(text, 20, fraction - 1) < 0))
        return false;
    const int year = digits_at(text, 0, 4);
    const int month = digits_at(text, 5, 2);
    const int day = digits_at(text, 8, 2);
    const int hour = digits_at(text, 11, 2);
    const int minute = digits_at(text, 14, 2);
    const int second = digits_at(text, 17, 2);
    if (year < 0 || month < 0 || day < 0 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
        second < 0 || second > 59)
        return false;
    using namespace std::chrono;
    // ok() checks month and day against the calendar, leap years included: 2023-02-29 is refused.
    return year_month_day{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                          std::chrono::day{static_cast<unsigned>(day)}}
        .ok();
}

ParsedOutbox parse_outbox(std::string_view bytes) {
    ParsedOutbox parsed;
    if (parsed.damage = header_damage(bytes, parsed); !parsed.damage.empty())
        return parsed;
    std::size_t at = kOutboxHeaderSize;
    while (at < bytes.size()) {
        const std::string where =
            "at byte " + std::to_string(at) + " of " + std::to_string(bytes.size()) + ": ";
        // Zero stands in when head and tail do not fit, so that get_le() never reads past the end;
        // the next test reports that case.
        const std::uint64_t length =
            bytes.size() - at < kEntryHeadSize + kEntryTailSize ? 0 : get_le(bytes, at + 9, 4);
        // The first test keeps the subtraction in the second from wrapping. With 20 bytes left, a
        // payload may be at most 20 - 13 - 4 = 3 bytes long.
        if (bytes.size() - at < kEntryHeadSize + kEntryTailSize ||
            length > bytes.size() - at - kEntryHeadSize - kEntryTailSize) {
            parsed.damage = where + "the last entry is cut short";
            return parsed;
        }
        const char kind = bytes[at];
        const std::uint64_t sequence = get_le(bytes, at + 1, 8);
        const std::size_t body_end = at + kEntryHeadSize + static_cast<std::size_t>(length);
        if (crc_of(bytes.substr(at, body_end - at)) != get_le(bytes, body_end, 4)) {
            parsed.damage = where + "an entry does not match its checksum";
            return parsed;
        }
        const std::string_view payload = bytes.substr(at + kEntryHeadSize, length);
        std::string wrong;
        if (kind == kRecordEntry) {
            wrong = take_record(parsed, sequence, payload);
        } else if (kind == kFrontEntry && length == 0) {
            // The entry names the oldest record still kept: with 5, 6 and 7 read, a front of 7
            // leaves only 7.
            while (!parsed.records.empty() && parsed.records.front().sequence < sequence)
                parsed.records.pop_front();
        } else {
            wrong = "an entry of an unknown kind";
        }
        if (!wrong.empty()) {
            parsed.damage = where + wrong;
            return parsed;
        }
        at = body_end + kEntryTailSize;
    }
    return parsed;
}

}  // namespace zelvo_system_stats
