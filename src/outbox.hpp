// The outbox: performance records whose submission failed, kept as their
// envelopes were first built (the same created_at) until the statistics
// service takes them, oldest first.
//
// The records live in memory and, when the outbox has a state folder, also
// in one file there, "outbox", which the next run loads. Nothing is written
// while the outbox stays empty: a device whose submissions all go through
// never touches the disk. The file is gone again once the last record has
// left.
//
// Bounds: at most kOutboxMaxRecords records (seven days of ticks) and
// kOutboxMaxBytes bytes of envelopes. Keeping past a bound drops the oldest
// records; each run of such drops ends in one WARN saying how many went and
// from when to when.
//
// The file is an append-only log: a header (magic "ZSOUTBOX" and the format
// version, 4 bytes little-endian), then entries, each
//   kind (1 byte: 'R' a record kept, 'F' the oldest record still kept),
//   sequence (8 bytes LE), payload length (4 bytes LE), payload,
//   CRC-32 of all the entry's bytes before it (4 bytes LE).
// A record's payload is its created_at text, a NUL byte and the envelope's
// JSON; an 'F' entry has none and says every record of a lower sequence is
// gone. Sequences stay below kOutboxSequenceLimit: a higher one is damage. Each entry is flushed to
// the disk (fdatasync) before the call that made it returns, so a record keep() returned from
// survives a power cut. A kill in the middle of an entry leaves a torn tail: loading reads up to
// the first entry that is torn or does not match its CRC, warns once, and
// skips the rest. The log is written anew (to "outbox.new", flushed, then
// renamed over "outbox") when it has grown to twice its live records, after
// damage, and after the disk failed.
//
// Versions: the magic stays as it is, and a change that an agent reading
// this format could not read whole comes with a higher version. A file of a
// higher version than kOutboxFormatVersion is never rewritten or removed:
// one WARN, and the outbox works from memory for the rest of the run.
//
// One agent per state folder: an outbox holds an advisory lock (flock) on
// the folder itself for its life, so nothing is written there while the
// outbox stays empty. An outbox that finds the lock taken leaves the folder
// alone for its life (neither loads nor writes the file), with one WARN
// naming the holder's PID (from /proc/locks) when it can be seen.
//
// Failures of the disk never lose what is in memory: a state folder that is
// not this user's alone (another user's, or one its group or others can
// write to), a file that is a link or a folder, a full disk or a
// read-only file system give one WARN, and the outbox works from memory;
// the next change tries the disk again, and one INFO line says when it
// works again. Anything in the file's place that is not a regular file
// (a link, a folder, a FIFO) is never read or written through, and no open
// waits: it counts as damage, and the next change puts a file of its own in
// its place where it can (not over a folder).
//
// Not thread-safe: one task (the performance task) owns it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/io_error.hpp"
#include "platform/record_text.hpp"
#include "platform/unique_fd.hpp"
#include "schedule.hpp"

namespace zelvo_system_stats {

// Seven days of performance periods.
inline constexpr std::size_t kOutboxMaxRecords = std::chrono::days{7} / kPerformancePeriod;
inline constexpr std::size_t kOutboxMaxBytes = 1024 * 1024;
inline constexpr std::uint32_t kOutboxFormatVersion = 1;
inline constexpr const char* kOutboxFileName = "outbox";
// Past any sequence an outbox reaches (one record every 300 s), far from
// wrapping around.
inline constexpr std::uint64_t kOutboxSequenceLimit = std::uint64_t{1} << 63;

// One kept record: its place in the order, the created_at text of its
// envelope (for log lines) and the envelope's JSON, sent again as it is.
struct KeptRecord {
    std::uint64_t sequence = 0;
    std::string created_at;
    std::string body;

    // What the record counts against kOutboxMaxBytes.
    std::size_t size() const { return created_at.size() + body.size(); }
};

// What makes a state folder unfit for the outbox's file.
enum class FolderFault {
    // It belongs to another user than the one it is judged for.
    Owner,
    // Its group or others can write to it.
    Mode,
};

// Whom a state folder must belong to: one user, or whoever owns it. The
// agent judges for itself (this_user); root, which can read any folder,
// looks at a folder the service's own user owns and judges its mode alone
// (for_check).
struct FolderOwner {
    // Empty: any owner.
    std::optional<uid_t> uid;

    // The process's own user (its effective user).
    static FolderOwner this_user();
    // Anyone when the process runs as root, otherwise this_user().
    static FolderOwner for_check();
};

// Why the state folder or the outbox file could not be used: the step (which
// names the folder or file) and the operating system's error; for a folder
// the agent will not use, what is wrong with it.
struct OutboxError : zelvo_platform::RecordDiagnostic<OutboxError> {
    OutboxError(std::string step, zelvo_platform::IoError cause,
                std::optional<FolderFault> fault = std::nullopt)
        : step(std::move(step)), cause(std::move(cause)), fault(fault) {}

    std::string step;
    zelvo_platform::IoError cause;
    // Set when the folder opened but is not fit for use: its owner (the
    // first wrong thing, when both are) or its mode.
    std::optional<FolderFault> fault;

    // "cannot open the state folder /var/lib/x: No such file or directory
    // (os error 2)"
    std::string display() const { return step + ": " + cause.display(); }
    // OutboxError { step: "...", cause: Os { ... } }
    zelvo_platform::Record to_record() const;
};

// What an earlier run left in a state folder, as an operator sees it: how
// many records wait (within the bounds, as the agent would load them), the
// created_at of the oldest, and why the file cannot be read whole (empty
// when it can). No file: no records.
struct OutboxLook {
    std::size_t records = 0;
    std::string oldest;
    std::string damage;
};

// Reads the outbox file under `state_folder` without changing anything:
// no file is created, mended or removed. A folder is read only when it is
// fit for `owner`: it belongs to that user (any, for FolderOwner{}) and
// neither its group nor others can write to it, the rule the outbox itself
// keeps for its own user. Otherwise the error names the folder and each
// thing that is wrong: "the state folder /x is not this user's alone (it
// belongs to nobody, uid 65534, not to daemon, uid 1; its group can write
// to it)", with its fault set.
[[nodiscard]] std::expected<OutboxLook, OutboxError> look_at_outbox(
    const std::filesystem::path& state_folder, const FolderOwner& owner);

class Outbox {
  public:
    // An outbox in memory only.
    Outbox() = default;
    // An outbox kept under `state_folder`, starting with what an earlier run
    // kept there (a missing or unreadable file counts as empty, with a WARN
    // for the unreadable one).
    explicit Outbox(std::filesystem::path state_folder);
    // Ends a run of drops with its WARN.
    ~Outbox();
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    // Keeps a record whose submission failed, as the newest. Drops the
    // oldest when a bound is passed; a record larger than kOutboxMaxBytes on
    // its own is not kept (and counts as a drop).
    void keep(std::string created_at, std::string body);

    // The oldest kept record, if any: the next one to submit again.
    const KeptRecord* next_due() const { return records_.empty() ? nullptr : &records_.front(); }

    // The kept records, oldest first, as they are: to read, never to change.
    const std::deque<KeptRecord>& records() const { return records_; }

    // The oldest record leaves the outbox: the service took it, or refused
    // it for good. `sequence` must be the one of next_due(); another is
    // ignored.
    void remove_oldest(std::uint64_t sequence);

    std::size_t size() const { return records_.size(); }
    std::size_t bytes() const { return bytes_; }
    // Whether the records are on disk as they are in memory (false without
    // a state folder, and while the disk fails).
    bool on_disk() const { return folder_.has_value() && in_sync_; }

  private:
    struct DropRun {
        std::size_t count = 0;
        std::string first;
        std::string last;
    };

    void drop_oldest_for_bounds();
    void end_drop_run();
    void load();
    // Appends one entry to the file; writes the whole file anew when the
    // file is not in step with memory or has grown too large.
    void store_entry(const std::string& entry);
    // Writes the whole file anew from memory (removes it when empty).
    void rewrite();
    void disk_failed(const std::string& what);
    void disk_works();
    // Takes the folder's lock unless held already: true when held, false
    // when this outbox keeps away from the folder from now on.
    std::expected<bool, OutboxError> claim(int folder);
    // Keeps away from the folder for the rest of the run, with one WARN.
    void hands_off(const std::string& why);

    std::deque<KeptRecord> records_;
    std::size_t bytes_ = 0;
    std::uint64_t next_sequence_ = 1;
    DropRun drop_run_;

    std::optional<std::filesystem::path> folder_;
    // The file holds exactly the records in memory and can be appended to.
    bool in_sync_ = false;
    // The size of the file as this outbox wrote it.
    std::uint64_t file_bytes_ = 0;
    // A disk failure was reported and has not been mended yet.
    bool disk_warned_ = false;
    // The state folder, held locked while open.
    zelvo_platform::UniqueFd lock_;
    // The folder is another agent's, or its file of a newer format: it is
    // not touched again.
    bool hands_off_ = false;
};

}  // namespace zelvo_system_stats
