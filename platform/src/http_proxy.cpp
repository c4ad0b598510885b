#include "http_proxy.hpp"

#include <string_view>

#include "platform/text_format.hpp"

namespace zelvo_platform::http {

namespace {

// The variable's value, upper-case name first; an empty value counts as
// unset.
std::optional<std::string> variable(const Environment& environment, std::string_view upper) {
    for (const std::string& name : {std::string(upper), ascii_lowercase(upper)}) {
        if (auto value = environment.get(name); value && !value->empty())
            return value;
    }
    return std::nullopt;
}

}  // namespace

ProxySettings proxy_settings(const Environment& environment) {
    ProxySettings settings;
    std::optional<std::string> all = variable(environment, kAllProxyVariable);
    std::optional<std::string> http;
    if (!environment.get("REQUEST_METHOD"))
        http = variable(environment, kHttpProxyVariable);
    std::optional<std::string> https = variable(environment, kHttpsProxyVariable);
    settings.http = http ? *http : all.value_or("");
    settings.https = https ? *https : all.value_or("");
    settings.no_proxy = variable(environment, kNoProxyVariable).value_or("");
    return settings;
}

NetworkSettings network_settings(const Environment& environment) {
    return NetworkSettings{proxy_settings(environment), tls::default_trust_locations(environment)};
}

std::expected<ProxyOptions, std::string> proxy_for(const Url& target,
                                                   const ProxySettings& settings) {
    ProxyOptions options;
    options.no_proxy = settings.no_proxy;
    const std::string& proxy = target.scheme() == "https" ? settings.https : settings.http;
    if (proxy.empty())
        return options;
    const std::string text = proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
    auto parsed = parse_absolute_url(text);
    if (!parsed) {
        std::string shown = text;
        if (std::size_t at = shown.rfind('@'); at != std::string::npos)
            shown = shown.substr(0, shown.find("://") + 3) + "***" + shown.substr(at);
        return std::unexpected("invalid proxy URL '" + shown + "': " + parsed.error().cause);
    }
    options.url = parsed->href_without_user_info();
    options.user = parsed->user();
    options.password = parsed->password();
    return options;
}

}  // namespace zelvo_platform::http
