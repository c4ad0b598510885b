// How requests reach their servers: the proxies to go through and the
// certificates TLS trusts. The program reads the variables once from its
// environment, makes the settings from their values here, and hands them
// to every request it makes; the HTTP client itself never reads the
// environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

// The variables OpenSSL reads for its default file and folders
// (SSL_CERT_FILE, SSL_CERT_DIR).
std::string_view cert_file_variable();
std::string_view cert_dir_variable();

// What OpenSSL trusts by default, from the values of cert_file_variable and
// cert_dir_variable: the file named by the first, else OpenSSL's default
// bundle, and the folders named by the second, else OpenSSL's default
// folder. A variable that is set counts even when empty, as for OpenSSL.
TrustLocations default_trust_locations(const std::optional<std::string>& cert_file,
                                       const std::optional<std::string>& cert_dir);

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

// The proxy variables' values, as the environment gives them: each
// variable's upper-case name first, then its lower-case one, an empty value
// counting as unset.
struct ProxyVariables {
    std::optional<std::string> https = std::nullopt;
    std::optional<std::string> http = std::nullopt;
    std::optional<std::string> all = std::nullopt;
    std::optional<std::string> no_proxy = std::nullopt;
    // REQUEST_METHOD is set.
    bool request_method = false;
};

// The proxies `variables` name. http: HTTP_PROXY, then ALL_PROXY. https:
// HTTPS_PROXY, then ALL_PROXY. The HTTP_PROXY pair is ignored when
// REQUEST_METHOD is set (a CGI program's request can set a "Proxy:" header,
// which arrives as HTTP_PROXY).
ProxySettings proxy_settings(const ProxyVariables& variables);

struct NetworkSettings {
    // None by default: every request goes direct.
    ProxySettings proxies = {};
    // OpenSSL's built-in default by default.
    tls::TrustLocations trust = tls::openssl_trust_locations();
};

}  // namespace http

}  // namespace zelvo_platform
