// The proxy a request goes through, chosen for each address of a redirect
// chain by its scheme from the network settings.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "platform/network_settings.hpp"
#include "platform/url.hpp"

namespace zelvo_platform::http {

// A proxy as libcurl gets it: the URL without user-info, and the user name
// and password (decoded) as options of their own.
struct ProxyOptions {
    std::string url;  // empty: go direct
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::string no_proxy;  // as in ProxySettings
};

// The proxy for a request to `target`: the https proxy for an https
// target, the http proxy otherwise. Like libcurl, a proxy without a scheme
// is an http:// one. A proxy URL that does not parse gives the cause
// "invalid proxy URL 'http://***@proxy:99999': <parser's cause>", with the
// user-info replaced: for a URL that does not parse, everything before its
// last "@" may be part of a password. NO_PROXY does not spare a request
// from that error.
std::expected<ProxyOptions, std::string> proxy_for(const Url& target,
                                                   const ProxySettings& settings);

}  // namespace zelvo_platform::http
