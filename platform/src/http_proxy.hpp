// The proxies a request goes through: read from the environment, and
// chosen for each address of a redirect chain by its scheme.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "platform/environment.hpp"
#include "platform/url.hpp"

namespace zelvo_platform::http {

// The proxies as the environment names them. A proxy URL may hold a user
// name and password ("http://user:password@proxy:3128"); they are handed
// to libcurl apart from the URL, so that no text it writes can quote them.
struct ProxySettings {
    // Proxy URL for http:// and https:// targets; empty: go direct.
    std::string http;
    std::string https;
    // Hosts that bypass the proxies, in libcurl's list syntax: comma
    // separated names (a name also covers its subdomains, a leading dot is
    // allowed), IP addresses or CIDR ranges, or "*" for all.
    std::string no_proxy;
};

// Reads each variable upper case first, then lower case; an empty value
// counts as unset. http: HTTP_PROXY, then ALL_PROXY. https: HTTPS_PROXY,
// then ALL_PROXY. The HTTP_PROXY pair is ignored when REQUEST_METHOD is set
// (a CGI program's request can set a "Proxy:" header, which arrives as
// HTTP_PROXY).
ProxySettings proxy_settings(const Environment& environment);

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
