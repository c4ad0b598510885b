#include "platform/io_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using zelvo_platform::IoError;
using zelvo_platform::IoKind;

// The kind an errno value has, and the name its diagnostic form shows: the
// name list and the enumeration must stay in step.
TEST(IoError, EachKindIsNamedInTheDiagnosticFormAsItIs) {
    const struct {
        IoError error;
        IoKind kind;
        const char* record;
    } cases[] = {
        {IoError::from_errno(ENOENT), IoKind::NotFound,
         "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }"},
        {IoError::from_errno(EPERM), IoKind::PermissionDenied, nullptr},
        {IoError::from_errno(ENOMEM), IoKind::OutOfMemory, nullptr},
        {IoError::from_errno(EPROTO), IoKind::Uncategorized, nullptr},
        {IoError::custom(IoKind::InvalidData, "stream did not contain valid UTF-8"),
         IoKind::InvalidData,
         "Custom { kind: InvalidData, error: \"stream did not contain valid UTF-8\" }"},
        {IoError::custom(IoKind::OutputTooLarge, "too much"), IoKind::OutputTooLarge,
         "Custom { kind: OutputTooLarge, error: \"too much\" }"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.display());
        EXPECT_EQ(c.error.kind(), c.kind);
        if (c.record) {
            EXPECT_EQ(c.error.diagnostic(), c.record);
        }
    }
    EXPECT_EQ(zelvo_platform::io_kind_name(IoKind::PermissionDenied), "PermissionDenied");
    EXPECT_EQ(zelvo_platform::io_kind_name(IoKind::Uncategorized), "Uncategorized");
}

}  // namespace
