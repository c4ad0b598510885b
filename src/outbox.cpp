#include "outbox.hpp"

#include <cerrno>
#include <expected>
#include <string_view>

#include "log_target.hpp"
#include "platform/log.hpp"
#include "platform/text_format.hpp"

namespace zelvo_system_stats {

namespace {

using zelvo_platform::debug_escape;

constexpr const char* kNewFileName = "outbox.new";
// The log is written anew once an append would make it larger than twice its
// live records (their entries) and this much.
constexpr std::uint64_t kCompactionSlack = 64 * 1024;
// The largest the file grows to: the header, and twice the entries of the
// most records the bounds allow, and the slack.
constexpr std::uint64_t kLargestFile =
    kOutboxHeaderSize +
    2 * (kOutboxMaxBytes + std::uint64_t{kOutboxMaxRecords} * kRecordEntryOverhead) +
    kCompactionSlack;
// It is read up to this many bytes: more than it can grow to, so that a
// file the agent wrote is always read whole.
constexpr std::size_t kReadLimit = 2 * kOutboxMaxBytes + 2 * kCompactionSlack + 256 * 1024;
static_assert(kReadLimit > kLargestFile, "the outbox file is always read whole");

// What the outbox says when it works from memory, after why.
constexpr std::string_view kMemoryOnly =
    "; they are lost if the agent stops before they are delivered";

// Whether `records` records of `bytes` bytes in all are more than the
// outbox keeps.
bool over_bounds(std::size_t records, std::size_t bytes) {
    return records > kOutboxMaxRecords || bytes > kOutboxMaxBytes;
}

// Drops the oldest of `records` (`bytes` in all) while a bound is passed,
// handing each to `dropped` before it goes.
template <typename Dropped>
void drop_past_bounds(std::deque<KeptRecord>& records, std::size_t& bytes, Dropped dropped) {
    while (over_bounds(records.size(), bytes)) {
        dropped(records.front());
        bytes -= records.front().size();
        records.pop_front();
    }
}

std::string newer_format_text(const std::string& file, std::uint64_t version) {
    return "The outbox file " + file + " has format version " + std::to_string(version) +
           ", newer than this agent reads (format " + std::to_string(kOutboxFormatVersion) + ")";
}

void warn(const std::string& message) {
    ZELVO_LOG(Warn, kLogTarget, message);
}

// The format version of the outbox file in `folder` when it is newer than
// this agent reads; none for anything else.
std::optional<std::uint64_t> newer_format(const StateFolder& folder) {
    auto read = folder.read(kOutboxFileName, kOutboxHeaderSize);
    if (!read || !*read)
        return std::nullopt;
    const ParsedOutbox parsed = parse_outbox(**read);
    if (parsed.newer_version == 0)
        return std::nullopt;
    return parsed.newer_version;
}

}  // namespace

std::expected<OutboxLook, StateFolderError> look_at_outbox(
    const std::filesystem::path& state_folder, const FolderOwner& owner) {
    auto folder = StateFolder::open(state_folder, owner);
    if (!folder)
        return std::unexpected(std::move(folder.error()));
    auto read = folder->read(kOutboxFileName, kReadLimit);
    if (!read)
        return std::unexpected(std::move(read.error()));
    OutboxLook look;
    if (!*read || (*read)->empty())
        return look;
    ParsedOutbox parsed = parse_outbox(**read);
    // As a load would keep them: the newest within the bounds.
    std::size_t bytes = 0;
    for (const auto& record : parsed.records)
        bytes += record.size();
    drop_past_bounds(parsed.records, bytes, [](const KeptRecord&) {});
    look.records = parsed.records.size();
    if (!parsed.records.empty())
        look.oldest = debug_escape(parsed.records.front().created_at);
    look.damage = std::move(parsed.damage);
    return look;
}

Outbox::Outbox(std::filesystem::path state_folder) : folder_(std::move(state_folder)) {
    load();
}

Outbox::~Outbox() {
    end_drop_run();
}

std::string Outbox::file() const {
    return (*folder_ / kOutboxFileName).string();
}

void Outbox::load() {
    auto folder = StateFolder::open(*folder_, FolderOwner::this_user());
    if (!folder) {
        disk_failed(folder.error().display());
        return;
    }
    auto claimed = claim(*folder);
    if (!claimed) {
        disk_failed(claimed.error().display());
        return;
    }
    if (!*claimed)
        return;
    // A new file that a kill left before it was put in place holds nothing
    // the old one lacks.
    (void)folder->remove(kNewFileName);
    auto read = folder->read(kOutboxFileName, kReadLimit);
    if (!read) {
        disk_failed(read.error().display());
        return;
    }
    if (!*read) {
        in_sync_ = true;
        return;
    }
    const std::string bytes = std::move(**read);
    if (bytes.empty()) {
        // Created, and killed before its first entry was written: it holds
        // nothing, and goes, so that it does not stay behind when nothing is
        // kept again.
        in_sync_ = folder->remove(kOutboxFileName).has_value();
        return;
    }

    ParsedOutbox parsed = parse_outbox(bytes);
    if (parsed.newer_version != 0) {
        hands_off(newer_format_text(file(), parsed.newer_version));
        return;
    }
    records_ = std::move(parsed.records);
    for (const auto& record : records_)
        bytes_ += record.size();
    next_sequence_ = parsed.last_sequence + 1;
    file_bytes_ = bytes.size();
    in_sync_ = parsed.damage.empty();
    if (!parsed.damage.empty()) {
        warn("The outbox file " + file() + " cannot be read whole (" + parsed.damage + "); " +
             std::to_string(records_.size()) +
             " records before the damage are kept, the rest is skipped");
    }
    if (!records_.empty()) {
        ZELVO_LOG(Info, kLogTarget,
                  std::to_string(records_.size()) + " performance records wait in " + file() +
                      ", the oldest of " + debug_escape(records_.front().created_at));
    }
    trim_to_bounds();
    end_drop_run();
}

void Outbox::keep(std::string created_at, std::string body) {
    if (next_sequence_ >= kOutboxSequenceLimit) {
        // Only a file that came near the limit gets here: number afresh, and
        // write the file anew with the new numbers.
        next_sequence_ = 1;
        for (auto& kept : records_)
            kept.sequence = next_sequence_++;
        in_sync_ = false;
    }
    KeptRecord record{next_sequence_++, std::move(created_at), std::move(body)};
    if (record.size() > kOutboxMaxBytes) {
        warn("A performance record of " + debug_escape(record.created_at) +
             " is larger than the outbox (" + std::to_string(record.size()) +
             " bytes): it is dropped");
        return;
    }
    bytes_ += record.size();
    records_.push_back(std::move(record));
    const std::size_t before = drop_run_.count;
    trim_to_bounds();
    if (drop_run_.count == before)
        end_drop_run();
    if (!folder_)
        return;
    if (drop_run_.count != before) {
        // The front moved as well: one write of the whole file, not two entries.
        in_sync_ = false;
    }
    store_entry(record_entry(records_.back()));
}

void Outbox::remove_oldest(std::uint64_t sequence) {
    if (records_.empty() || records_.front().sequence != sequence)
        return;
    bytes_ -= records_.front().size();
    records_.pop_front();
    end_drop_run();
    if (!folder_)
        return;
    if (records_.empty()) {
        rewrite();  // removes the file
        return;
    }
    store_entry(front_entry(records_.front().sequence));
}

void Outbox::trim_to_bounds() {
    drop_past_bounds(records_, bytes_, [this](const KeptRecord& oldest) {
        if (drop_run_.count == 0)
            drop_run_.first = oldest.created_at;
        drop_run_.last = oldest.created_at;
        ++drop_run_.count;
    });
}

void Outbox::end_drop_run() {
    if (drop_run_.count == 0)
        return;
    warn("The outbox was full (at most " + std::to_string(kOutboxMaxRecords) + " records, " +
         std::to_string(kOutboxMaxBytes) + " bytes): the " + std::to_string(drop_run_.count) +
         " oldest performance records, from " + debug_escape(drop_run_.first) + " to " +
         debug_escape(drop_run_.last) + ", were dropped");
    drop_run_ = {};
}

void Outbox::store_entry(const std::string& bytes) {
    if (hands_off_)
        return;
    const std::uint64_t live = bytes_ + records_.size() * kRecordEntryOverhead;
    if (!in_sync_ || file_bytes_ + bytes.size() > 2 * live + kCompactionSlack) {
        rewrite();
        return;
    }
    auto appended = [&]() -> std::expected<void, StateFolderError> {
        auto folder = StateFolder::open(*folder_, FolderOwner::this_user());
        if (!folder)
            return std::unexpected(folder.error());
        const bool first = file_bytes_ == 0;
        const std::string out = first ? outbox_header() + bytes : bytes;
        if (auto written = folder->append(kOutboxFileName, out, first); !written)
            return written;
        file_bytes_ += out.size();
        return {};
    }();
    if (!appended) {
        in_sync_ = false;
        disk_failed(appended.error().display());
        return;
    }
    disk_works();
}

void Outbox::rewrite() {
    if (hands_off_)
        return;
    auto written = [&]() -> std::expected<void, StateFolderError> {
        auto folder = StateFolder::open(*folder_, FolderOwner::this_user());
        if (!folder)
            return std::unexpected(folder.error());
        return rewrite_in(*folder);
    }();
    if (hands_off_)
        return;
    in_sync_ = written.has_value();
    if (!written) {
        disk_failed(written.error().display());
        return;
    }
    disk_works();
}

std::expected<void, StateFolderError> Outbox::rewrite_in(const StateFolder& folder) {
    auto claimed = claim(folder);
    if (!claimed)
        return std::unexpected(claimed.error());
    if (!*claimed)
        return {};
    if (const auto version = newer_format(folder)) {
        hands_off(newer_format_text(file(), *version));
        return {};
    }
    if (records_.empty()) {
        if (auto removed = folder.remove(kOutboxFileName); !removed)
            return removed;
        file_bytes_ = 0;
        return {};
    }
    std::string out = outbox_header();
    for (const auto& record : records_)
        out += record_entry(record);
    if (auto replaced = folder.replace(kOutboxFileName, kNewFileName, out); !replaced)
        return replaced;
    file_bytes_ = out.size();
    return {};
}

void Outbox::disk_failed(const std::string& what) {
    in_sync_ = false;
    if (disk_warned_)
        return;
    disk_warned_ = true;
    warn("The outbox keeps its records in memory only (" + what + ")" + std::string(kMemoryOnly) +
         ". The disk is tried again at the next change");
}

std::expected<bool, StateFolderError> Outbox::claim(const StateFolder& folder) {
    if (lock_)
        return true;
    auto lock = folder.lock();
    if (!lock)
        return std::unexpected(lock.error());
    if (!lock->held) {
        hands_off("The state folder " + folder_->string() + " is in use by another agent" +
                  (lock->holder ? " (PID " + std::to_string(*lock->holder) + ")" : std::string()));
        return false;
    }
    lock_ = std::move(lock->held);
    return true;
}

void Outbox::hands_off(const std::string& why) {
    hands_off_ = true;
    in_sync_ = false;
    warn(why + ": the outbox leaves it as it is and keeps its records in memory only" +
         std::string(kMemoryOnly));
}

void Outbox::disk_works() {
    if (!disk_warned_)
        return;
    disk_warned_ = false;
    ZELVO_LOG(Info, kLogTarget, "The outbox keeps its records in " + folder_->string() + " again");
}

}  // namespace zelvo_system_stats
