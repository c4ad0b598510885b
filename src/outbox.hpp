// The outbox: performance records whose submission failed, kept as their
// envelopes were first built (the same created_at) until the statistics
// service takes them, oldest first.
//
// The records live in memory and, when the outbox has a state folder, also
// in one file there, "outbox" (its format: outbox_format.hpp), which the
// next run loads. Nothing is written while the outbox stays empty: a device
// whose submissions all go through never touches the disk. The file is gone
// again once the last record has left.
//
// Bounds: at most kOutboxMaxRecords records (seven days of ticks) and
// kOutboxMaxBytes bytes of envelopes. Keeping past a bound drops the oldest
// records; each run of such drops ends in one WARN saying how many went and
// from when to when.
//
// Each entry is flushed to the disk (fdatasync) before the call that made it
// returns, so a record keep() returned from survives a power cut. A kill in
// the middle of an entry leaves a torn tail: loading reads up to the first
// entry that is torn, does not match its CRC or is malformed, warns once,
// and skips the rest. The log is written anew (to "outbox.new", flushed,
// then renamed over "outbox") when it has grown to twice its live records,
// after damage, and after the disk failed.
//
// A file of a higher version than kOutboxFormatVersion is never rewritten or
// removed: one WARN, and the outbox works from memory for the rest of the
// run.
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
// Texts from the file (the records' created_at) reach log lines and the
// check escaped (debug_escape), whatever the file holds.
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

#include "outbox_format.hpp"
#include "platform/unique_fd.hpp"
#include "schedule.hpp"
#include "state_folder.hpp"

namespace zelvo_system_stats {

// Seven days of performance periods.
inline constexpr std::size_t kOutboxMaxRecords = std::chrono::days{7} / kPerformancePeriod;
inline constexpr std::size_t kOutboxMaxBytes = 1024 * 1024;
inline constexpr const char* kOutboxFileName = "outbox";

// What an earlier run left in a state folder, as an operator sees it: how
// many records wait (within the bounds, as the agent would load them), the
// created_at of the oldest (escaped for display), and why the file cannot
// be read whole (empty when it can). No file: no records.
struct OutboxLook {
    std::size_t records = 0;
    std::string oldest;
    std::string damage;
};

// Reads the outbox file under `state_folder` without changing anything:
// no file is created, mended or removed. A folder is read only when it is
// fit for `owner` (StateFolder::open), the rule the outbox itself keeps for
// its own user; otherwise the error names the folder and each thing that
// is wrong, with its fault set.
[[nodiscard]] std::expected<OutboxLook, StateFolderError> look_at_outbox(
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

    // Drops the oldest records while a bound is passed, each counted in the
    // run of drops.
    void trim_to_bounds();
    void end_drop_run();
    void load();
    // Appends one entry to the file; writes the whole file anew when the
    // file is not in step with memory or has grown too large.
    void store_entry(const std::string& entry);
    // Writes the whole file anew from memory (removes it when empty).
    void rewrite();
    std::expected<void, StateFolderError> rewrite_in(const StateFolder& folder);
    void disk_failed(const std::string& what);
    void disk_works();
    // Takes the folder's lock unless held already: true when held, false
    // when this outbox keeps away from the folder from now on.
    std::expected<bool, StateFolderError> claim(const StateFolder& folder);
    // Keeps away from the folder for the rest of the run, with one WARN.
    void hands_off(const std::string& why);
    std::string file() const;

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
