/*
 * Renders the error types as text for people through display() and as structured values through
 * to_record(). An error that wraps another asks the inner one for the same form, so the outer text
 * adds a prefix and the outer record adds a layer. The two methods of a type branch on the same
 * cases and must be changed together.
 */
#include "zelvo_oidc/errors.hpp"

namespace zelvo_oidc {

using zelvo_platform::Record;

std::string OidcRequirementsError::display() const {
    switch (kind_) {
        case Kind::MissingTokenEndpoint:
            return "Provider metadata does not contain a token endpoint";
    }
    // Reached only if kind_ holds none of the listed values. With no default case, compilers that
    // check enum switches can point out a Kind left unhandled.
    return {};
}

Record OidcRequirementsError::to_record() const {
    switch (kind_) {
        case Kind::MissingTokenEndpoint:
            return Record::atom("MissingTokenEndpoint");
    }
    return Record::atom("");
}

std::string YamlError::display() const {
    if (line == 0) {
        return message;
    }
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Record YamlError::to_record() const {
    Record record = Record::tuple("Error").item(Record::quoted(message));
    if (line != 0) {
        // item() adds to `record` in place, so the result of the chain can be ignored.
        record.item(Record::atom("line: " + std::to_string(line)))
            .item(Record::atom("column: " + std::to_string(column)));
    }
    return record;
}

// Gives null for every kind but TokenRequest. The pointer refers into this object, so it must not
// be used after the DeviceError is gone.
const zelvo_platform::http::Error* DeviceError::transport_error() const {
    const auto* request = get_if<TokenRequest>();
    return request ? &request->error : nullptr;
}

std::string DeviceError::display() const {
    return visit<std::string>(
        [](const TokenRequest& e) { return "Device related request error: " + e.error.display(); },
        [](const TokenRequestRequirements& e) {
            return "Device related oidc requirements error: " + e.error.display();
        },
        [](const InvalidSignatureResponse&) { return "Invalid signature request response"; },
        [](const InvalidResponse& e) { return "Invalid response: " + e.message; },
        [](const EncodingError& e) { return "Device encoding error: " + e.message; },
        [](const ConfigReadError& e) {
            return "Device reading config error: " + e.error.display();
        },
        [](const ConfigParseError& e) {
            return "Device config parsing error: " + e.error.display();
        });
}

Record DeviceError::to_record() const {
    return visit<Record>(
        [](const TokenRequest& e) {
            return Record::tuple("TokenRequest").item(e.error.to_record());
        },
        [](const TokenRequestRequirements& e) {
            return Record::tuple("TokenRequestRequirements").item(e.error.to_record());
        },
        [](const InvalidSignatureResponse&) { return Record::atom("InvalidSignatureResponse"); },
        [](const InvalidResponse& e) {
            return Record::tuple("InvalidResponse").item(Record::quoted(e.message));
        },
        [](const EncodingError& e) {
            // The message gets an inner "Error" layer of its own, the same shape
            // YamlError::to_record gives a message without a position.
            return Record::tuple("EncodingError")
                .item(Record::tuple("Error").item(Record::quoted(e.message)));
        },
        [](const ConfigReadError& e) {
            return Record::tuple("ConfigReadError").item(e.error.to_record());
        },
        [](const ConfigParseError& e) {
            return Record::tuple("ConfigParseError").item(e.error.to_record());
        });
}

}  // namespace zelvo_oidc
