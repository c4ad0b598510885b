#include "zelvo_oidc/errors.hpp"

#include "platform/text_format.hpp"

namespace zelvo_oidc {

namespace {

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
// Spelled out for compilers that do not deduce an aggregate's arguments.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

std::string OidcRequirementsError::display() const {
    switch (kind_) {
        case Kind::MissingTokenEndpoint:
            return "Provider metadata does not contain a token endpoint";
    }
    return {};
}

std::string OidcRequirementsError::diagnostic() const {
    switch (kind_) {
        case Kind::MissingTokenEndpoint:
            return "MissingTokenEndpoint";
    }
    return {};
}

std::string YamlError::display() const {
    if (line == 0) {
        return message;
    }
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string YamlError::diagnostic() const {
    std::string text = "Error(" + zelvo_platform::debug_quote(message);
    if (line != 0) {
        text += ", line: " + std::to_string(line) + ", column: " + std::to_string(column);
    }
    return text + ")";
}

std::string DeviceError::display() const {
    return std::visit(
        Overloaded{
            [](const TokenRequest& e) {
                return "Device related request error: " + e.error.display();
            },
            [](const TokenRequestRequirements& e) {
                return "Device related oidc requirements error: " + e.error.display();
            },
            [](const InvalidSignatureResponse&) {
                return std::string("Invalid signature request response");
            },
            [](const InvalidResponse& e) { return "Invalid response: " + e.message; },
            [](const EncodingError& e) { return "Device encoding error: " + e.message; },
            [](const ConfigReadError& e) {
                return "Device reading config error: " + e.error.display();
            },
            [](const ConfigParseError& e) {
                return "Device config parsing error: " + e.error.display();
            },
        },
        value_);
}

std::string DeviceError::diagnostic() const {
    using zelvo_platform::debug_quote;
    return std::visit(
        Overloaded{
            [](const TokenRequest& e) { return "TokenRequest(" + e.error.diagnostic() + ")"; },
            [](const TokenRequestRequirements& e) {
                return "TokenRequestRequirements(" + e.error.diagnostic() + ")";
            },
            [](const InvalidSignatureResponse&) { return std::string("InvalidSignatureResponse"); },
            [](const InvalidResponse& e) {
                return "InvalidResponse(" + debug_quote(e.message) + ")";
            },
            [](const EncodingError& e) {
                return "EncodingError(Error(" + debug_quote(e.message) + "))";
            },
            [](const ConfigReadError& e) {
                return "ConfigReadError(" + e.error.diagnostic() + ")";
            },
            [](const ConfigParseError& e) {
                return "ConfigParseError(" + e.error.diagnostic() + ")";
            },
        },
        value_);
}

}  // namespace zelvo_oidc
