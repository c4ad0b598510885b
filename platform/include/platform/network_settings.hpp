// How requests reach their servers: the proxies to go through and the
// certificates TLS trusts. The program reads them once from its environment
// (`network_settings`) and hands them to every request it makes; the HTTP
// client itself never reads the environment.
#pragma once

#include <string>
#include <string_view>

#include "platform/environment.hpp"

namespace zelvo_platform {

namespace tls {

// Where trusted certificates come from, as OpenSSL reads them: a bundle of
// PEM certificates, and folders of certificates named by subject hash
// (several joined by ":").
struct TrustLocations {
    std::string file;
    std::string folders;

    bool operator==(const TrustLocations&) const = default;
};

// OpenSSL's own default bundle and folder, as it was built.
TrustLocations openssl_trust_locations();

// What OpenSSL trusts by default, read from `environment`: the file named by
// SSL_CERT_FILE, else OpenSSL's default bundle, and the folders named by
// SSL_CERT_DIR, else OpenSSL's default folder. A variable that is set counts
// even when empty, as for OpenSSL.
TrustLocations default_trust_locations(const Environment& environment);

}  // namespace tls

namespace http {

// The proxies. A proxy URL may hold a user name and password
// ("http://user:password@proxy:3128"); they are handed to libcurl apart from
// the URL, so that no text it writes can quote them.
struct ProxySettings {
    // Proxy URL for http:// and https:// targets; empty: go direct.
    std::string http = {};
    std::string https = {};
    // Hosts that bypass the proxies, in libcurl's list syntax: comma
    // separated names (a name also covers its subdomains, a leading dot is
    // allowed), IP addresses or CIDR ranges, or "*" for all.
    std::string no_proxy = {};
};

// The proxy variables, by their upper-case names; each is read in both
// letter cases.
inline constexpr std::string_view kHttpsProxyVariable = "HTTPS_PROXY";
inline constexpr std::string_view kHttpProxyVariable = "HTTP_PROXY";
inline constexpr std::string_view kAllProxyVariable = "ALL_PROXY";
inline constexpr std::string_view kNoProxyVariable = "NO_PROXY";
inline constexpr std::string_view kProxyVariables[] = {kHttpsProxyVariable, kHttpProxyVariable,
                                                       kAllProxyVariable, kNoProxyVariable};

// The proxies as `environment` names them. Each variable is read upper case
// first, then lower case; an empty value counts as unset. http: HTTP_PROXY,
// then ALL_PROXY. https: HTTPS_PROXY, then ALL_PROXY. The HTTP_PROXY pair is
// ignored when REQUEST_METHOD is set (a CGI program's request can set a
// "Proxy:" header, which arrives as HTTP_PROXY).
ProxySettings proxy_settings(const Environment& environment);

struct NetworkSettings {
    // None by default: every request goes direct.
    ProxySettings proxies = {};
    // OpenSSL's built-in default by default.
    tls::TrustLocations trust = tls::openssl_trust_locations();
};

// The proxies and trusted certificates `environment` names.
NetworkSettings network_settings(const Environment& environment);

}  // namespace http

}  // namespace zelvo_platform
