// Identity file text: an accepted file's values, written again as a YAML
// mapping of double-quoted strings, read back as the same configuration;
// a refused one always says why.
#include <cstdio>

#include "tests/fuzz/fuzz_support.hpp"
#include "zelvo_oidc/device_config.hpp"

namespace {

// Whether YAML takes code point `c` raw inside a double-quoted scalar as
// that character: printable (YAML 1.1's c-printable, as libyaml reads it)
// and no line break. U+0085, U+2028 and U+2029 are line breaks there, and a
// line break inside a scalar is folded.
bool raw_in_yaml(std::uint32_t c) {
    return (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xD7FF && c != 0x2028 && c != 0x2029) ||
           (c >= 0xE000 && c <= 0xFFFD && c != 0xFEFF) || (c >= 0x10000 && c <= 0x10FFFF);
}

// A YAML double-quoted scalar holding `text` (well-formed UTF-8): `"` and
// `\` escaped, and every character YAML does not take raw as \xXX, \uXXXX
// or \UXXXXXXXX. Written here rather than borrowed from JSON quoting, which
// leaves those line breaks and the C1 controls raw.
std::string yaml_quote(std::string_view text) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        std::uint32_t c = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (raw_in_yaml(c)) {
            out.append(text.substr(i, length));
        } else {
            char escape[16];
            std::snprintf(escape, sizeof escape,
                          c <= 0xFF     ? "\\x%02X"
                          : c <= 0xFFFF ? "\\u%04X"
                                        : "\\U%08X",
                          static_cast<unsigned>(c));
            out += escape;
        }
        i += length;
    }
    return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelvo_oidc;
    const std::string_view text = zelvo_fuzz::as_text(data, size);

    auto config = parse_device_config(text);
    if (!config) {
        FUZZ_CHECK(!config.error().message.empty());
        return 0;
    }
    FUZZ_CHECK(config->get_issuer_url() == config->host + "/oidc");
    // The values are written as double-quoted scalars, for text that is
    // UTF-8.
    for (const std::string* value :
         {&config->domain, &config->host, &config->initiated_on, &config->key_security,
          &config->key_type, &config->location, &config->role, &config->title}) {
        if (!zelvo_fuzz::well_formed_utf8(*value))
            return 0;
    }
    const std::string printed =
        "client_id: " + config->client_id.to_string() + "\n" +
        "domain: " + yaml_quote(config->domain) + "\n" + "host: " + yaml_quote(config->host) +
        "\n" + "id: " + config->id.to_string() + "\n" +
        "initiated_on: " + yaml_quote(config->initiated_on) + "\n" +
        "is_managed: " + (config->is_managed ? "true" : "false") + "\n" +
        "key_security: " + yaml_quote(config->key_security) + "\n" +
        "key_type: " + yaml_quote(config->key_type) + "\n" +
        "location: " + yaml_quote(config->location) + "\n" + "role: " + yaml_quote(config->role) +
        "\n" + "title: " + yaml_quote(config->title) + "\n";
    auto again = parse_device_config(printed);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *config);
    return 0;
}
