/*
 * Turns errno values and errors made by the program into one value with a code, a kind and a
 * message, and renders it as display text or as a structured record. Code 0 marks an error made by
 * the program: custom stores it, and display and to_record choose their form by that alone. The
 * kind of a system error comes from a switch over errno values. Its name comes from a table
 * indexed by the enum's value, so the table and IoKind must keep the same order.
 */
#include "platform/io_error.hpp"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iterator>

#include "platform/record_text.hpp"

namespace zelvo_platform {

namespace {

// The system's description of an errno value. strerror may share one buffer
// between threads; the GNU strerror_r writes into ours (or hands back a
// constant text).
std::string describe(int code) {
    char buffer[256];
    // The pointer returned may not be `buffer`, so the text is taken from it and not from the
    // array. Building the std::string copies it before the array goes out of scope.
    return ::strerror_r(code, buffer, sizeof buffer);
}

// The kinds' names, in the order of IoKind.
constexpr std::string_view kKindNames[] = {
    "NotFound",
    "PermissionDenied",
    "ConnectionRefused",
    "ConnectionReset",
    "HostUnreachable",
    "NetworkUnreachable",
    "ConnectionAborted",
    "NotConnected",
    "AddrInUse",
    "AddrNotAvailable",
    "BrokenPipe",
    "AlreadyExists",
    "WouldBlock",
    "NotADirectory",
    "IsADirectory",
    "DirectoryNotEmpty",
    "ReadOnlyFilesystem",
    "FilesystemLoop",
    "StaleNetworkFileHandle",
    "InvalidInput",
    "TimedOut",
    "StorageFull",
    "NotSeekable",
    "FilesystemQuotaExceeded",
    "FileTooLarge",
    "ResourceBusy",
    "ExecutableFileBusy",
    "Deadlock",
    "CrossesDevices",
    "TooManyLinks",
    "InvalidFilename",
    "ArgumentListTooLong",
    "Interrupted",
    "Unsupported",
    "OutOfMemory",
    "InvalidData",
    "OutputTooLarge",
    "Uncategorized",
};
// A kind added before Uncategorized without a name, or a name without a kind, stops the build
// here. Two swapped names keep the count and still compile, so the order needs care by hand.
// Uncategorized has to stay the last kind.
static_assert(std::size(kKindNames) == static_cast<std::size_t>(IoKind::Uncategorized) + 1,
              "one name for each kind");

}  // namespace

// The description is fetched once, here, and kept as the message. A `code` of 0 would make the
// result read as a custom error later.
IoError IoError::from_errno(int code) {
    return IoError(code, io_error_kind(code), describe(code));
}

IoError IoError::custom(IoKind kind, std::string text) {
    return IoError(0, kind, std::move(text));
}

// For ENOENT, which is 2 on Linux, this gives "No such file or directory (os error 2)"; a custom
// error shows its text alone.
std::string IoError::display() const {
    if (code_ == 0) {
        return message_;
    }
    return message_ + " (os error " + std::to_string(code_) + ")";
}

Record IoError::to_record() const {
    if (code_ == 0) {
        return Record::structure("Custom")
            .field("kind", Record::atom(std::string(io_kind_name(kind_))))
            .field("error", Record::quoted(message_));
    }
    return Record::structure("Os")
        .field("code", Record::atom(std::to_string(code_)))
        .field("kind", Record::atom(std::string(io_kind_name(kind_))))
        .field("message", Record::quoted(message_));
}

// A value without a case becomes Uncategorized, so no number fails. InvalidData and OutputTooLarge
// have no errno here and arise only through custom.
IoKind io_error_kind(int code) {
    switch (code) {
        case ENOENT:
            return IoKind::NotFound;
        case EACCES:
        case EPERM:
            return IoKind::PermissionDenied;
        case ECONNREFUSED:
            return IoKind::ConnectionRefused;
        case ECONNRESET:
            return IoKind::ConnectionReset;
        case EHOSTUNREACH:
            return IoKind::HostUnreachable;
        case ENETUNREACH:
            return IoKind::NetworkUnreachable;
        case ECONNABORTED:
            return IoKind::ConnectionAborted;
        case ENOTCONN:
            return IoKind::NotConnected;
        case EADDRINUSE:
            return IoKind::AddrInUse;
        case EADDRNOTAVAIL:
            return IoKind::AddrNotAvailable;
        case EPIPE:
            return IoKind::BrokenPipe;
        case EEXIST:
            return IoKind::AlreadyExists;
        // EWOULDBLOCK has the same value as EAGAIN on Linux; a second label for it would not
        // compile.
        case EAGAIN:
            return IoKind::WouldBlock;
        case ENOTDIR:
            return IoKind::NotADirectory;
        case EISDIR:
            return IoKind::IsADirectory;
        case ENOTEMPTY:
            return IoKind::DirectoryNotEmpty;
        case EROFS:
            return IoKind::ReadOnlyFilesystem;
        case ELOOP:
            return IoKind::FilesystemLoop;
        case ESTALE:
            return IoKind::StaleNetworkFileHandle;
        case EINVAL:
            return IoKind::InvalidInput;
        case ETIMEDOUT:
            return IoKind::TimedOut;
        case ENOSPC:
            return IoKind::StorageFull;
        case ESPIPE:
            return IoKind::NotSeekable;
        case EDQUOT:
            return IoKind::FilesystemQuotaExceeded;
        case EFBIG:
            return IoKind::FileTooLarge;
        case EBUSY:
            return IoKind::ResourceBusy;
        case ETXTBSY:
            return IoKind::ExecutableFileBusy;
        case EDEADLK:
            return IoKind::Deadlock;
        case EXDEV:
            return IoKind::CrossesDevices;
        case EMLINK:
            return IoKind::TooManyLinks;
        case ENAMETOOLONG:
            return IoKind::InvalidFilename;
        case E2BIG:
            return IoKind::ArgumentListTooLong;
        case EINTR:
            return IoKind::Interrupted;
        case ENOSYS:
            return IoKind::Unsupported;
        case ENOMEM:
            return IoKind::OutOfMemory;
        default:
            return IoKind::Uncategorized;
    }
}

// The index is not checked, so `kind` must be a declared enumerator. The view refers to a string
// literal and stays valid for the whole run.
std::string_view io_kind_name(IoKind kind) {
    return kKindNames[static_cast<std::size_t>(kind)];
}

}  // namespace zelvo_platform
