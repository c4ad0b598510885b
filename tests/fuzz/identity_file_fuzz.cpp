// Identity file text: an accepted file's values, written again as a YAML
// mapping of double-quoted strings, read back as the same configuration;
// a refused one always says why.
#include "platform/text_format.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "zelvo_oidc/device_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelvo_oidc;
    using zelvo_platform::json_quote;
    const std::string_view text = zelvo_fuzz::as_text(data, size);

    auto config = parse_device_config(text);
    if (!config) {
        FUZZ_CHECK(!config.error().message.empty());
        return 0;
    }
    FUZZ_CHECK(config->get_issuer_url() == config->host + "/oidc");
    // JSON strings are YAML double-quoted scalars, for text that is UTF-8.
    for (const std::string* value :
         {&config->domain, &config->host, &config->initiated_on, &config->key_security,
          &config->key_type, &config->location, &config->role, &config->title}) {
        if (!zelvo_fuzz::well_formed_utf8(*value))
            return 0;
    }
    const std::string printed =
        "client_id: " + config->client_id.to_string() + "\n" +
        "domain: " + json_quote(config->domain) + "\n" + "host: " + json_quote(config->host) +
        "\n" + "id: " + config->id.to_string() + "\n" +
        "initiated_on: " + json_quote(config->initiated_on) + "\n" +
        "is_managed: " + (config->is_managed ? "true" : "false") + "\n" +
        "key_security: " + json_quote(config->key_security) + "\n" +
        "key_type: " + json_quote(config->key_type) + "\n" +
        "location: " + json_quote(config->location) + "\n" + "role: " + json_quote(config->role) +
        "\n" + "title: " + json_quote(config->title) + "\n";
    auto again = parse_device_config(printed);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *config);
    return 0;
}
