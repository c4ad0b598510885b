#include "http_proxy.hpp"

#include <string_view>

#include "platform/text_format.hpp"

namespace zelvo_platform::http {

ProxySettings proxy_settings(const ProxyVariables& variables) {
    ProxySettings settings;
    const std::optional<std::string>& all = variables.all;
    std::optional<std::string> http;
    if (!variables.request_method)
        http = variables.http;
    const std::optional<std::string>& https = variables.https;
    settings.http = http ? *http : all.value_or("");
    settings.https = https ? *https : all.value_or("");
    settings.no_proxy = variables.no_proxy.value_or("");
    return settings;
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
