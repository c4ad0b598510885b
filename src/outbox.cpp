#include "outbox.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <expected>
#include <fstream>
#include <span>
#include <sstream>
#include <string_view>
#include <vector>

#include "log_target.hpp"
#include "platform/file.hpp"
#include "platform/io_error.hpp"
#include "platform/log.hpp"
#include "platform/unique_fd.hpp"

namespace zelvo_system_stats {

namespace {

using zelvo_platform::IoError;
using zelvo_platform::UniqueFd;

constexpr std::string_view kMagic = "ZSOUTBOX";
constexpr std::size_t kHeaderSize = kMagic.size() + 4;
// kind, sequence, payload length
constexpr std::size_t kEntryHeadSize = 1 + 8 + 4;
constexpr std::size_t kEntryTailSize = 4;
constexpr char kRecordEntry = 'R';
constexpr char kFrontEntry = 'F';
constexpr const char* kNewFileName = "outbox.new";
// What a record's entry adds to its size(): the entry's head and tail, and
// the NUL byte between created_at and the envelope.
constexpr std::size_t kRecordEntryOverhead = kEntryHeadSize + kEntryTailSize + 1;
// The log is written anew once an append would make it larger than twice its
// live records (their entries) and this much.
constexpr std::uint64_t kCompactionSlack = 64 * 1024;
// The largest the file grows to: the header, and twice the entries of the
// most records the bounds allow, and the slack.
constexpr std::uint64_t kLargestFile =
    kHeaderSize + 2 * (kOutboxMaxBytes + std::uint64_t{kOutboxMaxRecords} * kRecordEntryOverhead) +
    kCompactionSlack;
// It is read up to this many bytes: more than it can grow to, so that a
// file the agent wrote is always read whole.
constexpr std::size_t kReadLimit = 2 * kOutboxMaxBytes + 2 * kCompactionSlack + 256 * 1024;
static_assert(kReadLimit > kLargestFile, "the outbox file is always read whole");

using StoreError = OutboxError;

// Whether `records` records of `bytes` bytes in all are more than the
// outbox keeps.
bool over_bounds(std::size_t records, std::size_t bytes) {
    return records > kOutboxMaxRecords || bytes > kOutboxMaxBytes;
}

std::unexpected<StoreError> store_error(std::string step, int code = errno) {
    return std::unexpected(StoreError{std::move(step), IoError::from_errno(code)});
}

void put_u32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void put_u64(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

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

std::string header() {
    std::string out(kMagic);
    put_u32(out, kOutboxFormatVersion);
    return out;
}

std::string entry(char kind, std::uint64_t sequence, std::string_view payload) {
    std::string out;
    out.reserve(kEntryHeadSize + payload.size() + kEntryTailSize);
    out.push_back(kind);
    put_u64(out, sequence);
    put_u32(out, static_cast<std::uint32_t>(payload.size()));
    out += payload;
    put_u32(out, crc_of(out));
    return out;
}

std::string record_entry(const KeptRecord& record) {
    std::string payload = record.created_at;
    payload.push_back('\0');
    payload += record.body;
    return entry(kRecordEntry, record.sequence, payload);
}

void warn(const std::string& message) {
    ZELVO_LOG(Warn, kLogTarget, message);
}

// "nobody, uid 65534", or "uid 4711" for a user without a name.
std::string user_text(uid_t uid) {
    const std::optional<std::string> name = zelvo_platform::user_name(uid);
    return name ? *name + ", uid " + std::to_string(uid) : "uid " + std::to_string(uid);
}

// Whether the folder that `info` describes is fit for `owner`: it belongs
// to that user (to anyone, for FolderOwner{}), and neither its group nor
// others can write to it. The error names each thing that is wrong.
std::expected<void, StoreError> judge_folder(const struct stat& info,
                                             const std::filesystem::path& folder,
                                             const FolderOwner& owner) {
    std::vector<std::string> wrong;
    std::optional<FolderFault> fault;
    if (owner.uid && info.st_uid != *owner.uid) {
        wrong.push_back("it belongs to " + user_text(info.st_uid) + ", not to " +
                        user_text(*owner.uid));
        fault = FolderFault::Owner;
    }
    const bool group = (info.st_mode & S_IWGRP) != 0;
    const bool others = (info.st_mode & S_IWOTH) != 0;
    if (group || others) {
        wrong.push_back(std::string(group && others ? "its group and others"
                                    : group         ? "its group"
                                                    : "others") +
                        " can write to it");
        fault = fault.value_or(FolderFault::Mode);
    }
    if (!fault)
        return {};
    std::string why;
    for (const auto& part : wrong)
        why += (why.empty() ? "" : "; ") + part;
    return std::unexpected(StoreError{
        "the state folder " + folder.string() + " is not this user's alone (" + why + ")",
        IoError::from_errno(EPERM), fault});
}

// The state folder, opened (links to it followed: the service manager's
// state folder of a dynamic user is one) and judged for `owner`.
std::expected<UniqueFd, StoreError> open_folder(const std::filesystem::path& folder,
                                                const FolderOwner& owner) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return store_error("cannot open the state folder " + folder.string());
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return store_error("cannot examine the state folder " + folder.string());
    if (auto fit = judge_folder(info, folder, owner); !fit)
        return std::unexpected(std::move(fit.error()));
    return fd;
}

std::expected<void, StoreError> write_all(int fd, std::string_view bytes, const std::string& what) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return store_error("cannot write " + what);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::fdatasync(fd) != 0)
        return store_error("cannot flush " + what);
    return {};
}

// Refuses an opened `file` that is anything but a regular file (a FIFO, a
// device, a folder).
std::expected<void, StoreError> require_regular_file(int fd, const std::string& file) {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return store_error("cannot examine " + file);
    if (!S_ISREG(info.st_mode))
        return store_error(file + " is not a regular file", EINVAL);
    return {};
}

// Opens `name` in the opened state folder `folder` (`file` its path, for
// messages) for writing with `flags`: never through a link, never waiting
// (a FIFO without a reader fails at once), and only a regular file.
std::expected<UniqueFd, StoreError> open_for_writing(int folder, const char* name,
                                                     const std::string& file, int flags) {
    UniqueFd fd(
        ::openat(folder, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | flags, 0600));
    if (!fd)
        return store_error("cannot open " + file);
    if (auto regular = require_regular_file(fd.get(), file); !regular)
        return std::unexpected(regular.error());
    return fd;
}

// The PID of the process that holds a flock on the file open as `fd`, as
// the kernel lists it in /proc/locks; none when it cannot be seen (another
// PID namespace shows 0).
std::optional<long> flock_holder(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return std::nullopt;
    std::ifstream locks("/proc/locks");
    // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:4711 0 EOF"; waiters have "->"
    // after the number.
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, type, advisory, mode, place;
        long pid = 0;
        if (!(fields >> number >> type >> advisory >> mode >> pid >> place) || type != "FLOCK")
            continue;
        unsigned major_number = 0, minor_number = 0;
        unsigned long long inode = 0;
        if (std::sscanf(place.c_str(), "%x:%x:%llu", &major_number, &minor_number, &inode) != 3)
            continue;
        if (major_number == major(info.st_dev) && minor_number == minor(info.st_dev) &&
            inode == info.st_ino && pid > 0)
            return pid;
    }
    return std::nullopt;
}

// The outbox file in the opened state folder `folder` (`file` its path, for
// messages): its bytes, or none when there is no file. Links are not
// followed, and anything but a regular file is an error.
std::expected<std::optional<std::string>, StoreError> read_outbox_file(int folder,
                                                                       const std::string& file) {
    UniqueFd fd(::openat(folder, kOutboxFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT)
            return std::nullopt;
        return store_error("cannot open " + file);
    }
    if (auto regular = require_regular_file(fd.get(), file); !regular)
        return std::unexpected(regular.error());
    std::string bytes(kReadLimit, '\0');
    auto read = zelvo_platform::read_into(fd.get(), bytes);
    if (!read)
        return std::unexpected(StoreError{"cannot read " + file, read.error()});
    bytes.resize(*read);
    return bytes;
}

// What a file's bytes hold: its records, and where reading stopped.
struct Parsed {
    std::deque<KeptRecord> records;
    std::uint64_t last_sequence = 0;
    // The file's format version when it is newer than this agent reads.
    std::uint64_t newer_version = 0;
    // Empty when the whole file was read; otherwise why reading stopped.
    std::string damage;
};

Parsed parse(std::string_view bytes) {
    Parsed parsed;
    if (bytes.size() < kHeaderSize || bytes.substr(0, kMagic.size()) != kMagic) {
        parsed.damage = "it does not start as an outbox file";
        return parsed;
    }
    if (const auto version = get_le(bytes, kMagic.size(), 4); version != kOutboxFormatVersion) {
        if (version > kOutboxFormatVersion)
            parsed.newer_version = version;
        parsed.damage = "it has format version " + std::to_string(version) +
                        ", which this version (format " + std::to_string(kOutboxFormatVersion) +
                        ") cannot read";
        return parsed;
    }
    std::size_t at = kHeaderSize;
    while (at < bytes.size()) {
        const std::string where =
            "at byte " + std::to_string(at) + " of " + std::to_string(bytes.size()) + ": ";
        if (bytes.size() - at < kEntryHeadSize + kEntryTailSize) {
            parsed.damage = where + "the last entry is cut short";
            return parsed;
        }
        const char kind = bytes[at];
        const std::uint64_t sequence = get_le(bytes, at + 1, 8);
        const std::uint64_t length = get_le(bytes, at + 9, 4);
        if (length > bytes.size() - at - kEntryHeadSize - kEntryTailSize) {
            parsed.damage = where + "the last entry is cut short";
            return parsed;
        }
        const std::size_t body_end = at + kEntryHeadSize + static_cast<std::size_t>(length);
        if (crc_of(bytes.substr(at, body_end - at)) != get_le(bytes, body_end, 4)) {
            parsed.damage = where + "an entry does not match its checksum";
            return parsed;
        }
        const std::string_view payload = bytes.substr(at + kEntryHeadSize, length);
        if (kind == kRecordEntry) {
            const auto separator = payload.find('\0');
            if (separator == std::string_view::npos || sequence <= parsed.last_sequence) {
                parsed.damage = where + "a record entry is malformed";
                return parsed;
            }
            if (sequence >= kOutboxSequenceLimit) {
                parsed.damage = where + "a record's sequence is out of range";
                return parsed;
            }
            parsed.records.push_back(KeptRecord{sequence, std::string(payload.substr(0, separator)),
                                                std::string(payload.substr(separator + 1))});
            parsed.last_sequence = sequence;
        } else if (kind == kFrontEntry && length == 0) {
            while (!parsed.records.empty() && parsed.records.front().sequence < sequence)
                parsed.records.pop_front();
        } else {
            parsed.damage = where + "an entry of an unknown kind";
            return parsed;
        }
        at = body_end + kEntryTailSize;
    }
    return parsed;
}

// The format version of the outbox file in the opened state folder `folder`
// when it is newer than this agent reads; none for anything else.
std::optional<std::uint64_t> newer_format(int folder) {
    UniqueFd fd(::openat(folder, kOutboxFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    std::string bytes(kHeaderSize, '\0');
    auto read = zelvo_platform::read_into(fd.get(), bytes);
    if (!read)
        return std::nullopt;
    bytes.resize(*read);
    const Parsed parsed = parse(bytes);
    if (parsed.newer_version == 0)
        return std::nullopt;
    return parsed.newer_version;
}

}  // namespace

zelvo_platform::Record OutboxError::to_record() const {
    using zelvo_platform::Record;
    return Record::structure("OutboxError")
        .field("step", Record::quoted(step))
        .field("cause", cause.to_record());
}

FolderOwner FolderOwner::this_user() {
    return FolderOwner{::geteuid()};
}

FolderOwner FolderOwner::for_check() {
    return ::geteuid() == 0 ? FolderOwner{} : this_user();
}

std::expected<OutboxLook, OutboxError> look_at_outbox(const std::filesystem::path& state_folder,
                                                      const FolderOwner& owner) {
    auto folder = open_folder(state_folder, owner);
    if (!folder)
        return std::unexpected(std::move(folder.error()));
    auto read = read_outbox_file(folder->get(), (state_folder / kOutboxFileName).string());
    if (!read)
        return std::unexpected(std::move(read.error()));
    OutboxLook look;
    if (!*read || (*read)->empty())
        return look;
    Parsed parsed = parse(**read);
    // As a load would keep them: the newest within the bounds.
    std::size_t bytes = 0;
    for (const auto& record : parsed.records)
        bytes += record.size();
    while (over_bounds(parsed.records.size(), bytes)) {
        bytes -= parsed.records.front().size();
        parsed.records.pop_front();
    }
    look.records = parsed.records.size();
    if (!parsed.records.empty())
        look.oldest = parsed.records.front().created_at;
    look.damage = std::move(parsed.damage);
    return look;
}

Outbox::Outbox(std::filesystem::path state_folder) : folder_(std::move(state_folder)) {
    load();
}

Outbox::~Outbox() {
    end_drop_run();
}

void Outbox::load() {
    const std::string file = (*folder_ / kOutboxFileName).string();
    auto folder = open_folder(*folder_, FolderOwner::this_user());
    if (!folder) {
        disk_failed(folder.error().display());
        return;
    }
    auto claimed = claim(folder->get());
    if (!claimed) {
        disk_failed(claimed.error().display());
        return;
    }
    if (!*claimed)
        return;
    // A new file that a kill left before it was put in place holds nothing
    // the old one lacks.
    ::unlinkat(folder->get(), kNewFileName, 0);
    auto read = read_outbox_file(folder->get(), file);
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
        in_sync_ = ::unlinkat(folder->get(), kOutboxFileName, 0) == 0 || errno == ENOENT;
        return;
    }

    Parsed parsed = parse(bytes);
    if (parsed.newer_version != 0) {
        hands_off("The outbox file " + file + " has format version " +
                  std::to_string(parsed.newer_version) + ", newer than this agent reads (format " +
                  std::to_string(kOutboxFormatVersion) + ")");
        return;
    }
    records_ = std::move(parsed.records);
    for (const auto& record : records_)
        bytes_ += record.size();
    next_sequence_ = parsed.last_sequence + 1;
    file_bytes_ = bytes.size();
    in_sync_ = parsed.damage.empty();
    if (!parsed.damage.empty()) {
        warn("The outbox file " + file + " cannot be read whole (" + parsed.damage + "); " +
             std::to_string(records_.size()) +
             " records before the damage are kept, the rest is skipped");
    }
    if (!records_.empty()) {
        ZELVO_LOG(Info, kLogTarget,
                  std::to_string(records_.size()) + " performance records wait in " + file +
                      ", the oldest of " + records_.front().created_at);
    }
    while (over_bounds(records_.size(), bytes_))
        drop_oldest_for_bounds();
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
        warn("A performance record of " + record.created_at + " is larger than the outbox (" +
             std::to_string(record.size()) + " bytes): it is dropped");
        return;
    }
    bytes_ += record.size();
    records_.push_back(std::move(record));
    const std::size_t before = drop_run_.count;
    while (over_bounds(records_.size(), bytes_))
        drop_oldest_for_bounds();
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
    store_entry(entry(kFrontEntry, records_.front().sequence, {}));
}

void Outbox::drop_oldest_for_bounds() {
    const KeptRecord& oldest = records_.front();
    if (drop_run_.count == 0)
        drop_run_.first = oldest.created_at;
    drop_run_.last = oldest.created_at;
    ++drop_run_.count;
    bytes_ -= oldest.size();
    records_.pop_front();
}

void Outbox::end_drop_run() {
    if (drop_run_.count == 0)
        return;
    warn("The outbox was full (at most " + std::to_string(kOutboxMaxRecords) + " records, " +
         std::to_string(kOutboxMaxBytes) + " bytes): the " + std::to_string(drop_run_.count) +
         " oldest performance records, from " + drop_run_.first + " to " + drop_run_.last +
         ", were dropped");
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
    auto appended = [&]() -> std::expected<void, StoreError> {
        auto folder = open_folder(*folder_, FolderOwner::this_user());
        if (!folder)
            return std::unexpected(folder.error());
        const std::string file = (*folder_ / kOutboxFileName).string();
        auto fd = open_for_writing(folder->get(), kOutboxFileName, file, O_APPEND | O_CREAT);
        if (!fd)
            return std::unexpected(fd.error());
        std::string out = file_bytes_ == 0 ? header() + bytes : bytes;
        if (auto written = write_all(fd->get(), out, file); !written)
            return written;
        if (file_bytes_ == 0 && ::fsync(folder->get()) != 0)
            return store_error("cannot flush the state folder " + folder_->string());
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
    auto written = [&]() -> std::expected<void, StoreError> {
        auto folder = open_folder(*folder_, FolderOwner::this_user());
        if (!folder)
            return std::unexpected(folder.error());
        auto claimed = claim(folder->get());
        if (!claimed)
            return std::unexpected(claimed.error());
        const std::string file = (*folder_ / kOutboxFileName).string();
        if (!*claimed)
            return {};
        if (const auto version = newer_format(folder->get())) {
            hands_off("The outbox file " + file + " has format version " +
                      std::to_string(*version) + ", newer than this agent reads (format " +
                      std::to_string(kOutboxFormatVersion) + ")");
            return {};
        }
        if (records_.empty()) {
            if (::unlinkat(folder->get(), kOutboxFileName, 0) != 0 && errno != ENOENT)
                return store_error("cannot remove " + file);
            file_bytes_ = 0;
            return {};
        }
        std::string out = header();
        for (const auto& record : records_)
            out += record_entry(record);
        const std::string new_file = (*folder_ / kNewFileName).string();
        auto fd = open_for_writing(folder->get(), kNewFileName, new_file, O_CREAT | O_TRUNC);
        if (!fd) {
            ::unlinkat(folder->get(), kNewFileName, 0);
            return std::unexpected(fd.error());
        }
        if (auto done = write_all(fd->get(), out, new_file); !done) {
            ::unlinkat(folder->get(), kNewFileName, 0);
            return done;
        }
        if (::renameat(folder->get(), kNewFileName, folder->get(), kOutboxFileName) != 0) {
            const int code = errno;
            ::unlinkat(folder->get(), kNewFileName, 0);
            return store_error("cannot put " + new_file + " in the place of " + file, code);
        }
        if (::fsync(folder->get()) != 0)
            return store_error("cannot flush the state folder " + folder_->string());
        file_bytes_ = out.size();
        return {};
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

void Outbox::disk_failed(const std::string& what) {
    in_sync_ = false;
    if (disk_warned_)
        return;
    disk_warned_ = true;
    warn("The outbox keeps its records in memory only (" + what +
         "); they are lost if the agent stops before they are delivered. The disk is tried "
         "again at the next change");
}

std::expected<bool, OutboxError> Outbox::claim(int folder) {
    if (lock_)
        return true;
    UniqueFd held(::fcntl(folder, F_DUPFD_CLOEXEC, 3));
    if (!held)
        return store_error("cannot lock the state folder " + folder_->string());
    if (::flock(held.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK)
            return store_error("cannot lock the state folder " + folder_->string());
        const std::optional<long> holder = flock_holder(held.get());
        hands_off("The state folder " + folder_->string() + " is in use by another agent" +
                  (holder ? " (PID " + std::to_string(*holder) + ")" : std::string()));
        return false;
    }
    lock_ = std::move(held);
    return true;
}

void Outbox::hands_off(const std::string& why) {
    hands_off_ = true;
    in_sync_ = false;
    warn(why +
         ": the outbox leaves it as it is and keeps its records in memory only; they are "
         "lost if the agent stops before they are delivered");
}

void Outbox::disk_works() {
    if (!disk_warned_)
        return;
    disk_warned_ = false;
    ZELVO_LOG(Info, kLogTarget, "The outbox keeps its records in " + folder_->string() + " again");
}

}  // namespace zelvo_system_stats
