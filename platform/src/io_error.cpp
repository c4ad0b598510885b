#include "platform/io_error.hpp"

#include <cerrno>
#include <cstring>

#include "platform/record_text.hpp"

namespace zelvo_platform {

namespace {

// The system's description of an errno value. strerror may share one buffer
// between threads; the GNU strerror_r writes into ours (or hands back a
// constant text).
std::string describe(int code) {
    char buffer[256];
    return ::strerror_r(code, buffer, sizeof buffer);
}

}  // namespace

IoError IoError::from_errno(int code) {
    return IoError(code, io_error_kind(code), describe(code));
}

IoError IoError::custom(IoKind kind, std::string text) {
    return IoError(0, kind, std::move(text));
}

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

std::string_view io_kind_name(IoKind kind) {
    switch (kind) {
        case IoKind::NotFound:
            return "NotFound";
        case IoKind::PermissionDenied:
            return "PermissionDenied";
        case IoKind::ConnectionRefused:
            return "ConnectionRefused";
        case IoKind::ConnectionReset:
            return "ConnectionReset";
        case IoKind::HostUnreachable:
            return "HostUnreachable";
        case IoKind::NetworkUnreachable:
            return "NetworkUnreachable";
        case IoKind::ConnectionAborted:
            return "ConnectionAborted";
        case IoKind::NotConnected:
            return "NotConnected";
        case IoKind::AddrInUse:
            return "AddrInUse";
        case IoKind::AddrNotAvailable:
            return "AddrNotAvailable";
        case IoKind::BrokenPipe:
            return "BrokenPipe";
        case IoKind::AlreadyExists:
            return "AlreadyExists";
        case IoKind::WouldBlock:
            return "WouldBlock";
        case IoKind::NotADirectory:
            return "NotADirectory";
        case IoKind::IsADirectory:
            return "IsADirectory";
        case IoKind::DirectoryNotEmpty:
            return "DirectoryNotEmpty";
        case IoKind::ReadOnlyFilesystem:
            return "ReadOnlyFilesystem";
        case IoKind::FilesystemLoop:
            return "FilesystemLoop";
        case IoKind::StaleNetworkFileHandle:
            return "StaleNetworkFileHandle";
        case IoKind::InvalidInput:
            return "InvalidInput";
        case IoKind::TimedOut:
            return "TimedOut";
        case IoKind::StorageFull:
            return "StorageFull";
        case IoKind::NotSeekable:
            return "NotSeekable";
        case IoKind::FilesystemQuotaExceeded:
            return "FilesystemQuotaExceeded";
        case IoKind::FileTooLarge:
            return "FileTooLarge";
        case IoKind::ResourceBusy:
            return "ResourceBusy";
        case IoKind::ExecutableFileBusy:
            return "ExecutableFileBusy";
        case IoKind::Deadlock:
            return "Deadlock";
        case IoKind::CrossesDevices:
            return "CrossesDevices";
        case IoKind::TooManyLinks:
            return "TooManyLinks";
        case IoKind::InvalidFilename:
            return "InvalidFilename";
        case IoKind::ArgumentListTooLong:
            return "ArgumentListTooLong";
        case IoKind::Interrupted:
            return "Interrupted";
        case IoKind::Unsupported:
            return "Unsupported";
        case IoKind::OutOfMemory:
            return "OutOfMemory";
        case IoKind::InvalidData:
            return "InvalidData";
        case IoKind::OutputTooLarge:
            return "OutputTooLarge";
        case IoKind::Uncategorized:
            return "Uncategorized";
    }
    return "Uncategorized";
}

}  // namespace zelvo_platform
