#include "platform/http.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <signal.h>
#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "curl_library.hpp"
#include "http_redirect.hpp"
#include "platform/text_format.hpp"
#include "platform/url.hpp"
#include "trust_store.hpp"

namespace zelvo_platform::http {

namespace {

constexpr int kMaxVisitedAddresses = 10;

std::string body_limit_cause() {
    return "response body is larger than the limit of " +
           std::to_string(kMaxResponseBodyBytes / (1024 * 1024)) + " MiB";
}

// ---- texts ----------------------------------------------------------------

std::string_view status_kind_text(int status) {
    if (status >= 100 && status <= 199)
        return "HTTP status informational";
    if (status >= 300 && status <= 399)
        return "HTTP status redirection";
    if (status >= 400 && status <= 499)
        return "HTTP status client error";
    if (status >= 500 && status <= 599)
        return "HTTP status server error";
    return "HTTP status error";
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ascii_lowercase(a) == ascii_lowercase(b);
}

// ---- validation -------------------------------------------------------------

// RFC 9110 token: the characters allowed in a method or a header name.
bool is_token(std::string_view text) {
    if (text.empty())
        return false;
    return std::all_of(text.begin(), text.end(), [](unsigned char c) {
        if (c >= '0' && c <= '9')
            return true;
        if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')
            return true;
        return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
               std::string_view::npos;
    });
}

// Visible characters, spaces, tabs and any byte above 0x7F; no control
// character (above all no line break that would start a header of its own).
bool is_header_value(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); });
}

// The loaded libcurl; only called once send() has made sure it loaded.
const CurlLibrary& curl() {
    return *curl_library();
}

// ---- URLs -------------------------------------------------------------------

struct UrlDeleter {
    void operator()(CURLU* url) const { curl().url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlString {
    char* text = nullptr;
    ~CurlString() { curl().free(text); }
};

std::expected<ParsedUrl, std::string> parse_url(const std::string& text) {
    UrlHandle handle(curl().url());
    if (!handle)
        return std::unexpected(std::string("out of memory"));
    if (CURLUcode code = curl().url_set(handle.get(), CURLUPART_URL, text.c_str(), 0);
        code != CURLUE_OK) {
        return std::unexpected(std::string(curl().url_strerror(code)));
    }
    ParsedUrl parsed;
    auto part = [&](CURLUPart which, unsigned flags, std::string& out) {
        CurlString value;
        if (curl().url_get(handle.get(), which, &value.text, flags) == CURLUE_OK && value.text) {
            out = value.text;
            return true;
        }
        return false;
    };
    part(CURLUPART_URL, 0, parsed.text);
    part(CURLUPART_SCHEME, 0, parsed.scheme);
    part(CURLUPART_HOST, 0, parsed.host);
    part(CURLUPART_PORT, CURLU_DEFAULT_PORT, parsed.port);
    parsed.scheme = ascii_lowercase(parsed.scheme);
    if (parsed.scheme != "http" && parsed.scheme != "https") {
        return std::unexpected(std::string("URL scheme is not allowed"));
    }
    if (parsed.host.empty())
        return std::unexpected(std::string("URL has no host"));
    return parsed;
}

// ---- libcurl set-up ---------------------------------------------------------

void ignore_sigpipe_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Handles run with CURLOPT_NOSIGNAL, so libcurl does not shield a
        // write to a closed connection from SIGPIPE. A program that kept the
        // default action would die on such a write; ignore it instead (a
        // handler the program installed itself is left alone).
        struct sigaction current {};
        if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
            ::signal(SIGPIPE, SIG_IGN);
        }
    });
}

// Trust exactly what OpenSSL trusts by default, SSL_CERT_FILE and
// SSL_CERT_DIR included (libcurl's own bundle path is switched off), from
// the process's shared store: each new TLS context takes a reference to it
// in place of the empty store it starts with.
CURLcode use_shared_trust(CURL*, void* ssl_ctx, void* store) {
    if (store == nullptr)
        return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
    return CURLE_OK;
}

// What the write and header callbacks collect during one transfer, and why
// they stopped it. The callbacks run inside libcurl's C frames: no exception
// may leave them, so they catch everything and return a count libcurl treats
// as a failure, which ends the transfer.
struct Collected {
    Response* response = nullptr;
    bool body_too_large = false;
    std::exception_ptr failure;
};

size_t write_body(char* data, size_t size, size_t count, void* user) noexcept {
    auto* collected = static_cast<Collected*>(user);
    const size_t length = size * count;
    try {
        std::string& body = collected->response->body;
        if (length > kMaxResponseBodyBytes - body.size()) {
            collected->body_too_large = true;
            return 0;
        }
        body.append(data, length);
        return length;
    } catch (...) {
        collected->failure = std::current_exception();
        return 0;
    }
}

size_t write_header(char* data, size_t size, size_t count, void* user) noexcept {
    auto* collected = static_cast<Collected*>(user);
    std::vector<Header>& headers = collected->response->headers;
    const size_t length = size * count;
    try {
        std::string_view line(data, length);
        if (line.starts_with("HTTP/")) {
            // The status line of a new response (after an interim 1xx): only
            // the final response's headers are kept.
            headers.clear();
            return length;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos)
            return length;
        headers.emplace_back(ascii_lowercase(trim_ascii_whitespace(line.substr(0, colon))),
                             std::string(trim_ascii_whitespace(line.substr(colon + 1))));
        return length;
    } catch (...) {
        collected->failure = std::current_exception();
        return 0;
    }
}

// The cause of a transfer that a callback ended.
std::string stopped_transfer_cause(const Collected& collected) {
    if (collected.body_too_large)
        return body_limit_cause();
    try {
        std::rethrow_exception(collected.failure);
    } catch (const std::exception& caught) {
        return std::string("cannot keep the response: ") + caught.what();
    } catch (...) {
        return "cannot keep the response";
    }
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl().easy_cleanup(easy); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl().slist_free_all(list); }
};

struct HopResult {
    Response response;
    std::string redirect_url;  // absolute, empty when the response names none
};

std::string header_line(const Header& header) {
    // "name;" is libcurl's way of sending a header with an empty value.
    if (header.second.empty())
        return header.first + ";";
    return header.first + ": " + header.second;
}

bool has_header(const std::vector<Header>& headers, std::string_view lower_name) {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const Header& h) { return iequals(h.first, lower_name); });
}

// Sets the options of one transfer and keeps the first one libcurl refuses
// (an option this libcurl lacks, a value it does not take); the options
// after it are not set. A transfer is started only when all were taken.
class TransferOptions {
  public:
    explicit TransferOptions(CURL* handle) : handle_(handle) {}

    template <typename Value>
    void set(CURLoption option, Value value) {
        if (refused_)
            return;
        if (CURLcode code = curl().easy_setopt(handle_, option, value); code != CURLE_OK) {
            refused_ = option;
            code_ = code;
        }
    }

    // "libcurl refused option CURLOPT_NOPROXY: A libcurl function was given
    // a bad argument", or nothing when every option was taken.
    std::optional<std::string> refusal() const {
        if (!refused_)
            return std::nullopt;
        const curl_easyoption* known = curl().easy_option_by_id(*refused_);
        const std::string name = known && known->name
                                     ? std::string("CURLOPT_") + known->name
                                     : "number " + std::to_string(static_cast<int>(*refused_));
        return "libcurl refused option " + name + ": " + curl().easy_strerror(code_);
    }

  private:
    CURL* handle_;
    std::optional<CURLoption> refused_;
    CURLcode code_ = CURLE_OK;
};

// A proxy as libcurl gets it: the URL without user-info, and the user name
// and password (decoded) as options of their own.
struct ProxyOptions {
    std::string url;  // empty: go direct
    std::optional<std::string> user;
    std::optional<std::string> password;
};

// Splits a proxy URL from the environment. Like libcurl, a proxy without a
// scheme is an http:// one. The cause of a refusal quotes the URL with its
// user-info replaced: for a URL that does not parse, everything before its
// last "@" may be part of a password.
std::expected<ProxyOptions, std::string> proxy_options(const std::string& proxy) {
    if (proxy.empty())
        return ProxyOptions{};
    const std::string text = proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
    auto refuse = [&](std::string_view cause) {
        std::string shown = text;
        if (std::size_t at = shown.rfind('@'); at != std::string::npos)
            shown = shown.substr(0, shown.find("://") + 3) + "***" + shown.substr(at);
        return std::unexpected("invalid proxy URL '" + shown + "': " + std::string(cause));
    };
    UrlHandle handle(curl().url());
    if (!handle)
        return refuse("out of memory");
    if (CURLUcode code =
            curl().url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
        code != CURLUE_OK) {
        return refuse(curl().url_strerror(code));
    }
    ProxyOptions options;
    auto take = [&](CURLUPart part) -> std::optional<std::string> {
        CurlString value;
        if (curl().url_get(handle.get(), part, &value.text, CURLU_URLDECODE) != CURLUE_OK ||
            !value.text) {
            return std::nullopt;
        }
        std::string taken = value.text;
        curl().url_set(handle.get(), part, nullptr, 0);
        return taken;
    };
    options.user = take(CURLUPART_USER);
    options.password = take(CURLUPART_PASSWORD);
    CurlString url;
    if (curl().url_get(handle.get(), CURLUPART_URL, &url.text, 0) != CURLUE_OK || !url.text)
        return refuse("cannot be written back");
    options.url = url.text;
    return options;
}

std::expected<HopResult, Error> perform(const Hop& hop,
                                        std::optional<std::chrono::milliseconds> total,
                                        std::optional<std::chrono::milliseconds> connect,
                                        const ProxySettings& proxies) {
    std::unique_ptr<CURL, EasyDeleter> easy(curl().easy_init());
    if (!easy)
        return std::unexpected(Error::request(hop.url.text, "cannot create a transfer"));
    CURL* h = easy.get();

    char error_buffer[CURL_ERROR_SIZE] = {};
    TransferOptions options(h);
    HopResult result;
    result.response.url = hop.url.text;
    Collected collected;
    collected.response = &result.response;

    options.set(CURLOPT_URL, hop.url.text.c_str());
    options.set(CURLOPT_PROTOCOLS_STR, "http,https");
    options.set(CURLOPT_NOSIGNAL, 1L);
    options.set(CURLOPT_ERRORBUFFER, error_buffer);
    options.set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    options.set(CURLOPT_SSL_ENABLE_ALPN, 0L);
    options.set(CURLOPT_FOLLOWLOCATION, 0L);
    options.set(CURLOPT_SSL_VERIFYPEER, 1L);
    options.set(CURLOPT_SSL_VERIFYHOST, 2L);
    options.set(CURLOPT_CAINFO, nullptr);
    options.set(CURLOPT_CAPATH, nullptr);
    options.set(CURLOPT_WRITEFUNCTION, write_body);
    options.set(CURLOPT_WRITEDATA, &collected);
    options.set(CURLOPT_HEADERFUNCTION, write_header);
    options.set(CURLOPT_HEADERDATA, &collected);
    // A body announced as larger than the limit is refused before it comes.
    options.set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxResponseBodyBytes));

    auto proxy = proxy_options(hop.url.scheme == "https" ? proxies.https : proxies.http);
    if (!proxy)
        return std::unexpected(Error::request(hop.url.text, proxy.error()));
    const bool uses_tls = hop.url.scheme == "https" || proxy->url.starts_with("https://");
    if (uses_tls && !curl().https_refusal.empty())
        return std::unexpected(Error::builder(hop.url.text, curl().https_refusal));
    tls::StoreRef trust;
    if (uses_tls) {
        trust = tls::process_trust_store().current();
        if (!trust) {
            return std::unexpected(
                Error::request(hop.url.text, "out of memory for the trusted certificates"));
        }
    }
    options.set(CURLOPT_SSL_CTX_FUNCTION, use_shared_trust);
    options.set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(trust.get()));
    // An empty string switches libcurl's own environment lookup off.
    options.set(CURLOPT_PROXY, proxy->url.c_str());
    if (proxy->user)
        options.set(CURLOPT_PROXYUSERNAME, proxy->user->c_str());
    if (proxy->password)
        options.set(CURLOPT_PROXYPASSWORD, proxy->password->c_str());
    options.set(CURLOPT_NOPROXY, proxies.no_proxy.c_str());
    options.set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    if (total) {
        options.set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, total->count())));
    }
    if (connect) {
        options.set(CURLOPT_CONNECTTIMEOUT_MS,
                    static_cast<long>(std::max<long long>(1, connect->count())));
    }

    if (hop.method == "GET" && !hop.body) {
        options.set(CURLOPT_HTTPGET, 1L);
    } else if (hop.method == "HEAD" && !hop.body) {
        options.set(CURLOPT_NOBODY, 1L);
    } else {
        // libcurl reads the body during the transfer: point into `hop`, which
        // outlives it.
        static const char no_body[] = "";
        const char* data = hop.body ? hop.body->data() : no_body;
        const auto size = static_cast<curl_off_t>(hop.body ? hop.body->size() : 0);
        options.set(CURLOPT_POSTFIELDSIZE_LARGE, size);
        options.set(CURLOPT_POSTFIELDS, data);
        if (hop.method != "POST")
            options.set(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }

    curl_slist* raw_list = nullptr;
    bool list_complete = true;
    auto append = [&](const std::string& line) {
        // On failure libcurl returns nothing and leaves the list as it was.
        if (curl_slist* longer = curl().slist_append(raw_list, line.c_str()))
            raw_list = longer;
        else
            list_complete = false;
    };
    if (!has_header(hop.headers, "accept"))
        append("accept: */*");
    for (const Header& header : hop.headers)
        append(header_line(header));
    // libcurl's own additions that this client does not send.
    append("Expect:");
    if (hop.body && !has_header(hop.headers, "content-type"))
        append("Content-Type:");
    std::unique_ptr<curl_slist, ListDeleter> list(raw_list);
    if (!list_complete)
        return std::unexpected(Error::builder(hop.url.text, "out of memory for the headers"));
    options.set(CURLOPT_HTTPHEADER, list.get());
    if (auto refusal = options.refusal())
        return std::unexpected(Error::builder(hop.url.text, *refusal));

    CURLcode code = curl().easy_perform(h);
    if (code != CURLE_OK) {
        if (code == CURLE_OPERATION_TIMEDOUT) {
            return std::unexpected(Error::request(hop.url.text, "operation timed out", true));
        }
        if (code == CURLE_FILESIZE_EXCEEDED)
            return std::unexpected(Error::request(hop.url.text, body_limit_cause()));
        if (collected.body_too_large || collected.failure) {
            return std::unexpected(Error::request(hop.url.text, stopped_transfer_cause(collected)));
        }
        std::string cause = error_buffer[0] != '\0' ? error_buffer : curl().easy_strerror(code);
        return std::unexpected(Error::request(hop.url.text, cause));
    }

    long status = 0;
    curl().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    result.response.status = static_cast<int>(status);
    char* redirect = nullptr;
    if (curl().easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect) {
        result.redirect_url = redirect;
    }
    return result;
}

std::optional<std::string> env_value(const EnvLookup& getenv, const std::string& upper) {
    for (const std::string& name : {upper, ascii_lowercase(upper)}) {
        if (auto value = getenv(name); value && !value->empty())
            return value;
    }
    return std::nullopt;
}

}  // namespace

// ---- Error ------------------------------------------------------------------

Error::Error(Kind kind, std::string url, std::string cause, int status)
    : kind_(kind),
      url_(redact_url_user_info(url)),
      cause_(redact_user_info_in_text(cause)),
      status_(status) {}

Error Error::builder(std::string url, std::string cause) {
    return Error(Kind::Builder, std::move(url), std::move(cause));
}

Error Error::request(std::string url, std::string cause, bool timed_out) {
    Error error(Kind::Request, std::move(url), std::move(cause));
    error.timed_out_ = timed_out;
    return error;
}

Error Error::redirect(std::string url, std::string cause) {
    return Error(Kind::Redirect, std::move(url), std::move(cause));
}

Error Error::status_code(std::string url, int status) {
    return Error(Kind::Status, std::move(url), std::string(), status);
}

Error Error::decode(std::string cause) {
    return Error(Kind::Decode, std::string(), std::move(cause));
}

std::string Error::display() const {
    std::string text;
    switch (kind_) {
        case Kind::Builder:
            text = "builder error";
            break;
        case Kind::Request:
            text = "error sending request";
            break;
        case Kind::Redirect:
            text = "error following redirect";
            break;
        case Kind::Status:
            text = std::string(status_kind_text(status_)) + " (" + status_text(status_) + ")";
            break;
        case Kind::Decode:
            text = "error decoding response body";
            break;
    }
    if (!url_.empty())
        text += " for url (" + url_ + ")";
    if (!cause_.empty())
        text += ": " + cause_;
    return text;
}

std::string Error::diagnostic() const {
    std::string kind;
    switch (kind_) {
        case Kind::Builder:
            kind = "Builder";
            break;
        case Kind::Request:
            kind = "Request";
            break;
        case Kind::Redirect:
            kind = "Redirect";
            break;
        case Kind::Status:
            kind = "Status(" + std::to_string(status_) + ")";
            break;
        case Kind::Decode:
            kind = "Decode";
            break;
    }
    std::string text = "Error { kind: " + kind;
    if (!url_.empty())
        text += ", url: " + debug_quote(url_);
    if (!cause_.empty())
        text += ", cause: " + debug_quote(cause_);
    if (timed_out_)
        text += ", timed_out: true";
    return text + " }";
}

// ---- Response ---------------------------------------------------------------

std::optional<std::string> Response::header(std::string_view lower_case_name) const {
    for (const Header& header : headers) {
        if (header.first == lower_case_name)
            return header.second;
    }
    return std::nullopt;
}

// ---- status -----------------------------------------------------------------

std::optional<Error> status_error(const Response& response) {
    if (response.status >= 400 && response.status <= 599) {
        return Error::status_code(response.url, response.status);
    }
    return std::nullopt;
}

std::optional<Error> unsuccessful_status_error(const Response& response) {
    if (response.status < 200 || response.status > 299) {
        return Error::status_code(response.url, response.status);
    }
    return std::nullopt;
}

std::string_view reason_phrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return "<unknown status code>";
    }
}

std::string status_text(int status) {
    return std::to_string(status) + " " + std::string(reason_phrase(status));
}

// ---- proxies ----------------------------------------------------------------

ProxySettings proxy_settings(const EnvLookup& getenv) {
    ProxySettings settings;
    std::optional<std::string> all = env_value(getenv, "ALL_PROXY");
    std::optional<std::string> http;
    if (!getenv("REQUEST_METHOD"))
        http = env_value(getenv, "HTTP_PROXY");
    std::optional<std::string> https = env_value(getenv, "HTTPS_PROXY");
    settings.http = http ? *http : all.value_or("");
    settings.https = https ? *https : all.value_or("");
    settings.no_proxy = env_value(getenv, "NO_PROXY").value_or("");
    return settings;
}

ProxySettings proxy_settings_from_environment() {
    return proxy_settings([](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        if (!value)
            return std::nullopt;
        return std::string(value);
    });
}

// ---- send -------------------------------------------------------------------

std::expected<Response, Error> send(const Request& request) {
    if (const auto& library = curl_library(); !library) {
        return std::unexpected(Error::builder("", library.error()));
    }
    ignore_sigpipe_once();

    if (!is_token(request.method))
        return std::unexpected(Error::builder("", "invalid HTTP method"));
    auto url = parse_url(request.url);
    if (!url)
        return std::unexpected(Error::builder("", url.error()));
    for (const Header& header : request.headers) {
        // The value is never quoted back: it may be a credential.
        if (!is_token(header.first)) {
            return std::unexpected(Error::builder(url->text, "invalid header name"));
        }
        if (!is_header_value(header.second)) {
            return std::unexpected(
                Error::builder(url->text, "invalid value for header \"" + header.first + "\""));
        }
    }

    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> deadline;
    if (request.total_timeout)
        deadline = Clock::now() + *request.total_timeout;
    const ProxySettings proxies = proxy_settings_from_environment();

    Hop hop{request.method, *url, request.headers, request.body};
    for (int visited = 1;; ++visited) {
        std::optional<std::chrono::milliseconds> remaining;
        if (deadline) {
            remaining =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            if (remaining->count() <= 0) {
                return std::unexpected(Error::request(hop.url.text, "operation timed out", true));
            }
        }
        auto result = perform(hop, remaining, request.connect_timeout, proxies);
        if (!result)
            return std::unexpected(result.error());

        int status = result->response.status;
        if (!request.follow_redirects || !is_followed_redirect(status) ||
            result->redirect_url.empty()) {
            return std::move(result->response);
        }
        auto next = parse_url(result->redirect_url);
        if (!next)
            return std::unexpected(Error::redirect(result->redirect_url, next.error()));
        if (visited >= kMaxVisitedAddresses) {
            return std::unexpected(Error::redirect(next->text, "too many redirects"));
        }

        auto followed = follow_redirect(hop, status, *next);
        if (!followed)
            return std::unexpected(Error::redirect(next->text, followed.error()));
        hop = std::move(*followed);
    }
}

}  // namespace zelvo_platform::http
