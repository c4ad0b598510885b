// The common part of an error type that is one of several cases, each a
// struct of its own. The cases are declared first, with a `Variant` that
// lists them; the error type derives from `VariantError` of itself and its
// cases, so it converts from every case, holds one, names them as its own
// and takes its diagnostic form from its record (see RecordDiagnostic). It
// defines the display text and the record, one `visit` each:
//
//   struct DeviceErrorCases {
//       struct TokenRequest { zelvo_platform::http::Error error; };
//       struct InvalidSignatureResponse {};
//       using Variant = std::variant<TokenRequest, InvalidSignatureResponse>;
//   };
//
//   class DeviceError : public zelvo_platform::VariantError<DeviceError, DeviceErrorCases> {
//     public:
//       using VariantError::VariantError;
//       std::string display() const;
//       zelvo_platform::Record to_record() const;
//   };
//
//   DeviceError error = DeviceError::InvalidSignatureResponse{};
//   error.diagnostic();  // "InvalidSignatureResponse"
#pragma once

#include <concepts>
#include <utility>
#include <variant>

#include "platform/record_text.hpp"

namespace zelvo_platform {

template <class Error, class Cases>
class VariantError : public Cases, public RecordDiagnostic<Error> {
  public:
    using Variant = typename Cases::Variant;

    template <class Case>
    requires std::constructible_from<Variant, Case&&> VariantError(Case&& value)
        : value_(std::forward<Case>(value)) {}  // NOLINT: implicit

    const Variant& value() const { return value_; }
    // The case held when it is a `Case`, else nullptr.
    template <class Case>
    const Case* get_if() const {
        return std::get_if<Case>(&value_);
    }

  protected:
    // Calls the one of `handlers` that takes the case held, and gives its
    // result as an `R`: `visit<std::string>([](const TokenRequest& e) {...},
    // ...)`, one handler a case.
    template <class R, class... Handlers>
    R visit(Handlers... handlers) const {
        return std::visit<R>(Overloaded<Handlers...>{std::move(handlers)...}, value_);
    }

  private:
    template <class... Fs>
    struct Overloaded : Fs... {
        using Fs::operator()...;
    };

    Variant value_;
};

}  // namespace zelvo_platform
