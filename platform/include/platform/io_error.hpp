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

class IoError : public RecordDiagnostic<IoError> {
  public:
    // The error for errno value `code`, described by the system
    // (strerror_r: safe on any thread).
    static IoError from_errno(int code);
    // An error of `kind_name` (such as "NotFound") with a text of its own.
    static IoError custom(std::string kind_name, std::string text);

    // 0 for an error with a text of its own.
    int code() const { return code_; }
    const std::string& kind() const { return kind_; }
    const std::string& message() const { return message_; }

    std::string display() const;
    Record to_record() const;

  private:
    IoError(int code, std::string kind, std::string message)
        : code_(code), kind_(std::move(kind)), message_(std::move(message)) {}

    int code_;
    std::string kind_;
    std::string message_;
};

// The kind name of an errno value ("NotFound", "PermissionDenied", ...,
// "Uncategorized" for the rest).
std::string_view io_error_kind(int code);

}  // namespace zelvo_platform
