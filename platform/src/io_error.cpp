/*
 * Builds I/O errors from an errno value or from a caller's own words, and renders them as display
 * text or as a structured record. A code of 0 marks the caller-worded form, and both renderings
 * branch on it. For system errors the kind name and the description are worked out at
 * construction, so rendering makes no further system lookup.
 */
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
    // The returned pointer must be used, not the buffer, which GNU strerror_r may leave untouched.
    // Converting to std::string copies the text before the buffer goes out of scope.
    return ::strerror_r(code, buffer, sizeof buffer);
}

}  // namespace

// The code should be a nonzero errno value, saved before another call can overwrite errno. With 0
// the result would render as a custom error.
IoError IoError::from_errno(int code) {
    return IoError(code, std::string(io_error_kind(code)), describe(code));
}

IoError IoError::custom(std::string kind_name, std::string text) {
    return IoError(0, std::move(kind_name), std::move(text));
}

// On Linux, ENOENT (2) gives "No such file or directory (os error 2)"; a custom error gives its
// message alone.
std::string IoError::display() const {
    if (code_ == 0) {
        return message_;
    }
    return message_ + " (os error " + std::to_string(code_) + ")";
}

Record IoError::to_record() const {
    if (code_ == 0) {
        return Record::structure("Custom")
            .field("kind", Record::atom(kind_))
            .field("error", Record::quoted(message_));
    }
    // The number and kind are atoms, while the message is free text and goes in quoted.
    return Record::structure("Os")
        .field("code", Record::atom(std::to_string(code_)))
        .field("kind", Record::atom(kind_))
        .field("message", Record::quoted(message_));
}

// The returned views point at string literals, so they stay valid for the life of the program.
std::string_view io_error_kind(int code) {
    switch (code) {
        case ENOENT:
            return "NotFound";
        case EACCES:
        case EPERM:
            return "PermissionDenied";
        case ECONNREFUSED:
            return "ConnectionRefused";
        case ECONNRESET:
            return "ConnectionReset";
        case EHOSTUNREACH:
            return "HostUnreachable";
        case ENETUNREACH:
            return "NetworkUnreachable";
        case ECONNABORTED:
            return "ConnectionAborted";
        case ENOTCONN:
            return "NotConnected";
        case EADDRINUSE:
            return "AddrInUse";
        case EADDRNOTAVAIL:
            return "AddrNotAvailable";
        case EPIPE:
            return "BrokenPipe";
        case EEXIST:
            return "AlreadyExists";
        // On Linux EWOULDBLOCK has the same value as EAGAIN, so this label covers both; adding the
        // other would be a duplicate case and not compile.
        case EAGAIN:
            return "WouldBlock";
        case ENOTDIR:
            return "NotADirectory";
        case EISDIR:
            return "IsADirectory";
        case ENOTEMPTY:
            return "DirectoryNotEmpty";
        case EROFS:
            return "ReadOnlyFilesystem";
        case ELOOP:
            return "FilesystemLoop";
        case ESTALE:
            return "StaleNetworkFileHandle";
        case EINVAL:
            return "InvalidInput";
        case ETIMEDOUT:
            return "TimedOut";
        case ENOSPC:
            return "StorageFull";
        case ESPIPE:
            return "NotSeekable";
        case EDQUOT:
            return "FilesystemQuotaExceeded";
        case EFBIG:
            return "FileTooLarge";
        case EBUSY:
            return "ResourceBusy";
        case ETXTBSY:
            return "ExecutableFileBusy";
        case EDEADLK:
            return "Deadlock";
        case EXDEV:
            return "CrossesDevices";
        case EMLINK:
            return "TooManyLinks";
        case ENAMETOOLONG:
            return "InvalidFilename";
        case E2BIG:
            return "ArgumentListTooLong";
        case EINTR:
            return "Interrupted";
        case ENOSYS:
            return "Unsupported";
        case ENOMEM:
            return "OutOfMemory";
        // Codes without a name here, 0 included, still get a kind; the number kept in the error
        // tells them apart.
        default:
            return "Uncategorized";
    }
}

}  // namespace zelvo_platform
