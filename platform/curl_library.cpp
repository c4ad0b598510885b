#include "platform/curl_library.hpp"

#include <dlfcn.h>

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

std::expected<CurlLibrary, std::string> load() {
    void* library = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        return std::unexpected(std::string("cannot load ") + kSoname + ": " + dlerror());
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
                          resolve(library, "curl_url_strerror", curl.url_strerror);
    if (!complete) {
        return std::unexpected(std::string(kSoname) + " lacks a function this program needs (" +
                               dlerror() + ")");
    }
    // The library stays loaded for the life of the process.
    if (CURLcode code = curl.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
        return std::unexpected(std::string("cannot initialise ") + kSoname + ": " +
                               curl.easy_strerror(code));
    }
    return curl;
}

}  // namespace

const std::expected<CurlLibrary, std::string>& curl_library() {
    static const std::expected<CurlLibrary, std::string> library = load();
    return library;
}

}  // namespace zelvo_platform
