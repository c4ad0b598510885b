// Application directory bodies: an accepted body's entries, written again
// as JSON, decode to the same entries; their debug text always pairs its
// brackets and string literals.
#include <nlohmann/json.hpp>

#include "tests/fuzz/fuzz_support.hpp"
#include "zelvo_oidc/well_known.hpp"

namespace {

// The directory's "type" strings, written here apart from the decoder's table.
std::string type_text(zelvo_oidc::ApplicationType type) {
    using zelvo_oidc::ApplicationType;
    switch (type) {
        case ApplicationType::Server:
            return "server";
        case ApplicationType::ServerMatrix:
            return "server_matrix";
        case ApplicationType::ServerDiscourse:
            return "server_discourse";
        case ApplicationType::ServerOauth2:
            return "server_oauth2";
        case ApplicationType::ServerBlockchain:
            return "server_blockchain";
        case ApplicationType::Client:
            return "client";
        case ApplicationType::ClientOidc:
            return "client_oidc";
        case ApplicationType::ClientKyc:
            return "client_kyc";
    }
    return "";
}

void put_optional(nlohmann::ordered_json& json, const char* key,
                  const std::optional<std::string>& value) {
    if (value)
        json[key] = *value;
    else
        json[key] = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelvo_oidc;
    const std::string_view body = zelvo_fuzz::as_text(data, size);

    auto directory = decode_applications_well_known(body);
    if (!directory)
        return 0;

    nlohmann::ordered_json applications = nlohmann::ordered_json::array();
    for (const ApplicationsWellKnown& app : directory->applications) {
        nlohmann::ordered_json entry = {
            {"id", app.id}, {"type", type_text(app.type)}, {"name", app.name}};
        put_optional(entry, "description", app.description);
        put_optional(entry, "ipv4", app.ipv4);
        entry["hostname"] = app.hostname;
        put_optional(entry, "client_identifier", app.client_identifier);
        put_optional(entry, "chain_id", app.chain_id);
        put_optional(entry, "contract_check_balance", app.contract_check_balance);
        if (app.is_hidden)
            entry["is_hidden"] = *app.is_hidden;
        applications.push_back(std::move(entry));
    }
    const nlohmann::ordered_json json = {{"applications", applications},
                                         {"total", directory->total}};
    auto again = decode_applications_well_known(json.dump());
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->applications == directory->applications);
    FUZZ_CHECK(again->total == directory->total);

    const std::string text = debug_text(directory->applications);
    FUZZ_CHECK(zelvo_fuzz::balanced_outside_strings(text));
    return 0;
}
