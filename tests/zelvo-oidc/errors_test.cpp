#include "zelvo_oidc/errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using zelvo_oidc::DeviceError;
using zelvo_oidc::OidcRequirementsError;
using zelvo_oidc::YamlError;
namespace http = zelvo_platform::http;

struct Case {
    const char* name;
    DeviceError error;
    std::string display;
    std::string diagnostic;
};

TEST(DeviceError, DisplayAndDiagnosticOfEveryVariant) {
    const http::Error status(http::Error::Kind::Status, "https://id.example.org/oidc/token", "",
                             401);
    const Case cases[] = {
        {"TokenRequest", DeviceError::TokenRequest{status},
         "Device related request error: HTTP status client error (401 Unauthorized) for url "
         "(https://id.example.org/oidc/token)",
         "TokenRequest(" + status.diagnostic() + ")"},
        {"TokenRequestRequirements", DeviceError::TokenRequestRequirements{OidcRequirementsError()},
         "Device related oidc requirements error: Provider metadata does not contain a token "
         "endpoint",
         "TokenRequestRequirements(MissingTokenEndpoint)"},
        {"InvalidSignatureResponse", DeviceError::InvalidSignatureResponse{},
         "Invalid signature request response", "InvalidSignatureResponse"},
        {"InvalidResponse", DeviceError::InvalidResponse{"no \"token\""},
         "Invalid response: no \"token\"", "InvalidResponse(\"no \\\"token\\\"\")"},
        {"EncodingError", DeviceError::EncodingError{"invalid UTF-8 byte at index 3: 0xFF"},
         "Device encoding error: invalid UTF-8 byte at index 3: 0xFF",
         "EncodingError(Error(\"invalid UTF-8 byte at index 3: 0xFF\"))"},
        {"ConfigReadError",
         DeviceError::ConfigReadError{zelvo_platform::IoError::from_errno(ENOENT)},
         "Device reading config error: No such file or directory (os error 2)",
         "ConfigReadError(Os { code: 2, kind: NotFound, message: \"No such file or directory\" "
         "})"},
        {"ConfigParseError",
         DeviceError::ConfigParseError{YamlError{"missing field `title`", 3, 1}},
         "Device config parsing error: missing field `title` at line 3 column 1",
         "ConfigParseError(Error(\"missing field `title`\", line: 3, column: 1))"},
        {"ConfigParseError without a position",
         DeviceError::ConfigParseError{
             YamlError{"invalid type: empty document, expected struct DeviceConfig"}},
         "Device config parsing error: invalid type: empty document, expected struct "
         "DeviceConfig",
         "ConfigParseError(Error(\"invalid type: empty document, expected struct "
         "DeviceConfig\"))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.diagnostic(), c.diagnostic);
    }
}

TEST(OidcRequirementsError, MissingTokenEndpoint) {
    const OidcRequirementsError error;
    EXPECT_EQ(error.display(), "Provider metadata does not contain a token endpoint");
    EXPECT_EQ(error.diagnostic(), "MissingTokenEndpoint");
}

}  // namespace
