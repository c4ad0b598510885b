// An operating-system error as the agent carries it: the error number, its
// kind and the system's description. Also used for the few I/O failures
// that have a text of their own ("File not found").
//
// Display text:     "No such file or directory (os error 2)"
//                   "File not found"                     (own text)
// Diagnostic form:  Os { code: 2, kind: NotFound, message: "No such file or directory" }
//                   Custom { kind: NotFound, error: "File not found" }
#pragma once

#include <string>
#include <string_view>

#include "platform/record_text.hpp"

namespace zelvo_platform {

// What kind of failure an I/O error is, named in its diagnostic form as
// the enumerator is ("NotFound"). The last three have no errno value of
// their own: InvalidData and OutputTooLarge are given to errors with a text
// of their own, Uncategorized is every errno value not listed.
enum class IoKind {
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    HostUnreachable,
    NetworkUnreachable,
    ConnectionAborted,
    NotConnected,
    AddrInUse,
    AddrNotAvailable,
    BrokenPipe,
    AlreadyExists,
    WouldBlock,
    NotADirectory,
    IsADirectory,
    DirectoryNotEmpty,
    ReadOnlyFilesystem,
    FilesystemLoop,
    StaleNetworkFileHandle,
    InvalidInput,
    TimedOut,
    StorageFull,
    NotSeekable,
    FilesystemQuotaExceeded,
    FileTooLarge,
    ResourceBusy,
    ExecutableFileBusy,
    Deadlock,
    CrossesDevices,
    TooManyLinks,
    InvalidFilename,
    ArgumentListTooLong,
    Interrupted,
    Unsupported,
    OutOfMemory,
    InvalidData,
    OutputTooLarge,
    Uncategorized,
};

// "NotFound"
std::string_view io_kind_name(IoKind kind);

class IoError : public RecordDiagnostic<IoError> {
  public:
    // The error for errno value `code`, described by the system
    // (strerror_r: safe on any thread).
    static IoError from_errno(int code);
    // An error of `kind` with a text of its own.
    static IoError custom(IoKind kind, std::string text);

    // 0 for an error with a text of its own.
    int code() const { return code_; }
    IoKind kind() const { return kind_; }
    const std::string& message() const { return message_; }

    std::string display() const;
    Record to_record() const;

  private:
    IoError(int code, IoKind kind, std::string message)
        : code_(code), kind_(kind), message_(std::move(message)) {}

    int code_;
    IoKind kind_;
    std::string message_;
};

// The kind of an errno value (NotFound, PermissionDenied, ...,
// Uncategorized for the rest).
IoKind io_error_kind(int code);

}  // namespace zelvo_platform
