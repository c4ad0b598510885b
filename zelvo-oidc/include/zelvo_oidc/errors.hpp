// Errors of the device identity library.
//
// Each has a display text (one line, used in log lines) and a diagnostic form
// (the variant name with the cause's diagnostic form, used when start-up
// stops). No credential ever appears in either.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "platform/http.hpp"
#include "platform/io_error.hpp"
#include "platform/record_text.hpp"
#include "platform/variant_error.hpp"

namespace zelvo_oidc {

// What the provider metadata lacks for a device request.
class OidcRequirementsError : public zelvo_platform::RecordDiagnostic<OidcRequirementsError> {
  public:
    enum class Kind { MissingTokenEndpoint };

    explicit OidcRequirementsError(Kind kind = Kind::MissingTokenEndpoint) : kind_(kind) {}

    // "Provider metadata does not contain a token endpoint"
    std::string display() const;
    // MissingTokenEndpoint
    zelvo_platform::Record to_record() const;

  private:
    Kind kind_;
};

// An error of the YAML reader: its message (which names the offending key,
// such as "missing field `title`"), with line and column where known.
struct YamlError : zelvo_platform::RecordDiagnostic<YamlError> {
    explicit YamlError(std::string message, int line = 0, int column = 0)
        : message(std::move(message)), line(line), column(column) {}

    std::string message;
    // 1-based; 0 when unknown.
    int line = 0;
    int column = 0;

    // "missing field `title` at line 3 column 1"
    std::string display() const;
    // Error("missing field `title`", line: 3, column: 1)
    zelvo_platform::Record to_record() const;
};

// The cases of DeviceError, in declaration order.
struct DeviceErrorCases {
    struct TokenRequest {
        zelvo_platform::http::Error error;
        // For a refusal (400 or 401) whose body is an OAuth error object: its
        // error code and description as token_request.hpp words them
        // ("invalid_client \"jwt not active yet\""). Not part of the texts.
        std::optional<std::string> provider_reason = {};
    };
    struct TokenRequestRequirements {
        OidcRequirementsError error;
    };
    struct InvalidSignatureResponse {};
    struct InvalidResponse {
        std::string message;
    };
    // The client assertion could not be made: the JSON writer refused the
    // claims, or the signing key refused to sign (OpenSSL's reason only,
    // never key material).
    struct EncodingError {
        std::string message;
    };
    struct ConfigReadError {
        zelvo_platform::IoError error;
    };
    struct ConfigParseError {
        YamlError error;
    };
    using Variant = std::variant<TokenRequest, TokenRequestRequirements, InvalidSignatureResponse,
                                 InvalidResponse, EncodingError, ConfigReadError, ConfigParseError>;
};

class DeviceError : public zelvo_platform::VariantError<DeviceError, DeviceErrorCases> {
  public:
    using VariantError::VariantError;

    // "Device related request error: error sending request for url (...): ..."
    std::string display() const;
    // The HTTP client's error behind a TokenRequest error; nothing otherwise.
    const zelvo_platform::http::Error* transport_error() const;
    // TokenRequest(<http error record>), InvalidSignatureResponse, ...
    zelvo_platform::Record to_record() const;
};

}  // namespace zelvo_oidc
