// libcurl, loaded on first use instead of at program start.
//
// libcurl brings some thirty shared libraries with it (TLS stacks,
// Kerberos, LDAP, ...) whose loading and initialisation cost about 10 ms of
// every start. Demo mode, --help and --version never make a request, so the
// library is opened only when the first URL is parsed or request sent.
#pragma once

#include <curl/curl.h>

#include <expected>
#include <string>

namespace zelvo_platform {

// The libcurl functions this program calls.
struct CurlLibrary {
    CURLcode (*global_init)(long flags);
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
    CURLcode (*easy_perform)(CURL* handle);
    CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
    void (*easy_cleanup)(CURL* handle);
    const char* (*easy_strerror)(CURLcode code);
    curl_slist* (*slist_append)(curl_slist* list, const char* text);
    void (*slist_free_all)(curl_slist* list);
    void (*free)(void* pointer);
    CURLU* (*url)();
    void (*url_cleanup)(CURLU* handle);
    CURLUcode (*url_set)(CURLU* handle, CURLUPart part, const char* content, unsigned int flags);
    CURLUcode (*url_get)(const CURLU* handle, CURLUPart part, char** content, unsigned int flags);
    const char* (*url_strerror)(CURLUcode code);
    const curl_easyoption* (*easy_option_by_id)(CURLoption id);
    curl_version_info_data* (*version_info)(CURLversion stamp);
    CURLM* (*multi_init)();
    CURLMcode (*multi_add_handle)(CURLM* multi, CURL* easy);
    CURLMcode (*multi_remove_handle)(CURLM* multi, CURL* easy);
    CURLMcode (*multi_perform)(CURLM* multi, int* running);
    CURLMcode (*multi_poll)(CURLM* multi, curl_waitfd* extra, unsigned int count, int timeout_ms,
                            int* ready);
    CURLMsg* (*multi_info_read)(CURLM* multi, int* left);
    CURLMcode (*multi_cleanup)(CURLM* multi);
    CURLSH* (*share_init)();
    CURLSHcode (*share_setopt)(CURLSH* share, CURLSHoption option, ...);
    CURLSHcode (*share_cleanup)(CURLSH* share);

    // Empty when this libcurl does TLS with OpenSSL 3, the library whose
    // SSL_CTX the trust set-up of every HTTPS request works on; otherwise
    // why HTTPS cannot be used ("libcurl.so.4 does TLS with GnuTLS/3.7.9,
    // not OpenSSL 3: HTTPS is not available").
    std::string https_refusal;
};

// Opens the libcurl of this soname and sets it up (curl_global_init). The
// library stays loaded for the life of the process.
std::expected<CurlLibrary, std::string> open_curl_library(const char* soname);

// libcurl.so.4, opened and set up once for the process;
// or why it could not be opened ("cannot load libcurl.so.4: ...").
// Safe to call from any thread.
const std::expected<CurlLibrary, std::string>& curl_library();

}  // namespace zelvo_platform
