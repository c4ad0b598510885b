#include "curl_library.hpp"

#include <dlfcn.h>
#include <openssl/opensslv.h>

#include <string_view>

namespace zelvo_platform {

namespace {

// The soname of the libcurl that Debian's libcurl4 package (OpenSSL build)
// installs and the development package links against.
constexpr const char* kSoname = "libcurl.so.4";

template <typename Function>
bool resolve(void* library, const char* name, Function*& out) {
    out = reinterpret_cast<Function*>(dlsym(library, name));
    return out != nullptr;
}

// Why HTTPS cannot go through this libcurl, or nothing when it can: the
// trust set-up casts libcurl's TLS context to OpenSSL's SSL_CTX, which only
// holds for a libcurl built with OpenSSL of the major version this program
// is built with ("OpenSSL/3.0.19"; a build with several TLS stacks shows the
// ones not in use in parentheses).
std::string https_refusal(const char* soname, const curl_version_info_data* info) {
    const std::string wanted = "OpenSSL/" + std::to_string(OPENSSL_VERSION_MAJOR) + ".";
    const char* backend = info && (info->features & CURL_VERSION_SSL) ? info->ssl_version : nullptr;
    if (backend && std::string_view(backend).starts_with(wanted))
        return "";
    const std::string uses = backend ? std::string("does TLS with ") + backend : "has no TLS";
    return std::string(soname) + " " + uses + ", not OpenSSL " +
           std::to_string(OPENSSL_VERSION_MAJOR) + ": HTTPS is not available";
}

}  // namespace

std::expected<CurlLibrary, std::string> open_curl_library(const char* soname) {
    void* library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        return std::unexpected(std::string("cannot load ") + soname + ": " + dlerror());
    }
    CurlLibrary curl{};
    const bool complete = resolve(library, "curl_global_init", curl.global_init) &&
                          resolve(library, "curl_easy_init", curl.easy_init) &&
                          resolve(library, "curl_easy_setopt", curl.easy_setopt) &&
                          resolve(library, "curl_easy_perform", curl.easy_perform) &&
                          resolve(library, "curl_easy_getinfo", curl.easy_getinfo) &&
                          resolve(library, "curl_easy_cleanup", curl.easy_cleanup) &&
                          resolve(library, "curl_easy_strerror", curl.easy_strerror) &&
                          resolve(library, "curl_slist_append", curl.slist_append) &&
                          resolve(library, "curl_slist_free_all", curl.slist_free_all) &&
                          resolve(library, "curl_free", curl.free) &&
                          resolve(library, "curl_url", curl.url) &&
                          resolve(library, "curl_url_cleanup", curl.url_cleanup) &&
                          resolve(library, "curl_url_set", curl.url_set) &&
                          resolve(library, "curl_url_get", curl.url_get) &&
                          resolve(library, "curl_url_strerror", curl.url_strerror) &&
                          resolve(library, "curl_easy_option_by_id", curl.easy_option_by_id) &&
                          resolve(library, "curl_version_info", curl.version_info) &&
                          resolve(library, "curl_multi_init", curl.multi_init) &&
                          resolve(library, "curl_multi_add_handle", curl.multi_add_handle) &&
                          resolve(library, "curl_multi_remove_handle", curl.multi_remove_handle) &&
                          resolve(library, "curl_multi_perform", curl.multi_perform) &&
                          resolve(library, "curl_multi_poll", curl.multi_poll) &&
                          resolve(library, "curl_multi_info_read", curl.multi_info_read) &&
                          resolve(library, "curl_multi_cleanup", curl.multi_cleanup) &&
                          resolve(library, "curl_share_init", curl.share_init) &&
                          resolve(library, "curl_share_setopt", curl.share_setopt) &&
                          resolve(library, "curl_share_cleanup", curl.share_cleanup);
    if (!complete) {
        return std::unexpected(std::string(soname) + " lacks a function this program needs (" +
                               dlerror() + ")");
    }
    // The library stays loaded for the life of the process.
    if (CURLcode code = curl.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
        return std::unexpected(std::string("cannot initialise ") + soname + ": " +
                               curl.easy_strerror(code));
    }
    curl.https_refusal = https_refusal(soname, curl.version_info(CURLVERSION_NOW));
    return curl;
}

const std::expected<CurlLibrary, std::string>& curl_library() {
    static const std::expected<CurlLibrary, std::string> library = open_curl_library(kSoname);
    return library;
}

}  // namespace zelvo_platform
