// The common part of an error type that is one of several cases, each a
// struct of its own. The cases are declared first, with a `Variant` that
// lists them; the error type derives from `VariantError` of them, so it
// converts from every case, holds one, and names them as its own:
//
//   struct DeviceErrorCases {
//       struct TokenRequest { zelvo_platform::http::Error error; };
//       struct InvalidSignatureResponse {};
//       using Variant = std::variant<TokenRequest, InvalidSignatureResponse>;
//   };
//
//   class DeviceError : public zelvo_platform::VariantError<DeviceErrorCases> {
//     public:
//       using VariantError::VariantError;
//       std::string display() const;  // one `visit` each
//       zelvo_platform::Record to_record() const;
//   };
//
//   DeviceError error = DeviceError::InvalidSignatureResponse{};
#pragma once

#include <concepts>
#include <utility>
#include <variant>

namespace zelvo_platform {

template <class Cases>
class VariantError : public Cases {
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
