#include "http_transfer.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <vector>

#include "curl_library.hpp"
#include "http_header.hpp"
#include "http_link.hpp"
#include "platform/text_format.hpp"
#include "transport_state.hpp"
#include "trust_store.hpp"

namespace zelvo_platform::http {

namespace {

// The loaded libcurl; only called once send() has made sure it loaded.
const CurlLibrary& curl() {
    return *curl_library();
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl().easy_cleanup(easy); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl().slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// "https://host:port", the peer a direct connection reaches.
std::string origin_of(const Url& url) {
    return url.scheme() + "://" + url.host() + ":" + url.port();
}

std::string body_limit_cause() {
    return "response body is larger than the limit of " +
           std::to_string(kMaxResponseBodyBytes / (1024 * 1024)) + " MiB";
}

// What a transfer's TLS context gets from it: the trusted certificates, and
// where to note whether the handshake resumed an earlier session.
struct TlsContextData {
    X509_STORE* store = nullptr;
    bool resumed = false;
};

void note_resumption(const SSL* ssl, int where, int) {
    if ((where & SSL_CB_HANDSHAKE_DONE) == 0)
        return;
    auto* data = static_cast<TlsContextData*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (data != nullptr)
        data->resumed = SSL_session_reused(ssl) == 1;
}

// Trust exactly the request's bundle and folders (libcurl's own bundle path
// is switched off), from the process's shared store: each new TLS context
// takes a reference to it in place of the empty store it starts with. The
// context is the transfer's own (libcurl makes one per connection), and so
// may point back at the transfer's data.
CURLcode use_shared_trust(CURL*, void* ssl_ctx, void* user) {
    auto* data = static_cast<TlsContextData*>(user);
    if (data == nullptr || data->store == nullptr)
        return CURLE_SSL_CACERT_BADFILE;
    auto* context = static_cast<SSL_CTX*>(ssl_ctx);
    SSL_CTX_set1_cert_store(context, data->store);
    SSL_CTX_set_app_data(context, data);
    SSL_CTX_set_info_callback(context, note_resumption);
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

// What every transfer does: HTTP/1.1 to `url` without ALPN or libcurl's
// own redirects and signals, with verified TLS, collecting the response
// into `collected` up to the body limit.
void set_protocol(TransferOptions& options, const std::string& url, char* error_buffer,
                  Collected& collected) {
    options.set(CURLOPT_URL, url.c_str());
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
}

// The shared trust (its store may be empty when no TLS is spoken), the
// shared TLS sessions of that trust, and the proxy, whose empty URL switches
// libcurl's own environment lookup off.
void set_trust_and_proxy(TransferOptions& options, TlsContextData& tls, CURLSH* sessions,
                         const ProxyOptions& proxy) {
    options.set(CURLOPT_SSL_CTX_FUNCTION, use_shared_trust);
    options.set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&tls));
    if (sessions != nullptr)
        options.set(CURLOPT_SHARE, sessions);
    options.set(CURLOPT_PROXY, proxy.url.c_str());
    if (proxy.user)
        options.set(CURLOPT_PROXYUSERNAME, proxy.user->c_str());
    if (proxy.password)
        options.set(CURLOPT_PROXYPASSWORD, proxy.password->c_str());
    options.set(CURLOPT_NOPROXY, proxy.no_proxy.c_str());
    options.set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
}

// libcurl's own limits only back ours up (`run_transfer` enforces them as
// they grow): each is the most ours can grow to, so it never fires first.
void set_backstop_limits(TransferOptions& options, const TransferLimits& limits) {
    using std::chrono::milliseconds;
    auto as_long = [](milliseconds time) {
        return static_cast<long>(std::max<long long>(1, time.count()));
    };
    if (limits.total) {
        const auto spent = std::chrono::duration_cast<milliseconds>(
            std::chrono::steady_clock::now() - limits.started);
        options.set(CURLOPT_TIMEOUT_MS,
                    as_long(longest_limit(LinkLimit::Total, *limits.total) - spent));
    }
    if (limits.connect) {
        options.set(CURLOPT_CONNECTTIMEOUT_MS,
                    as_long(longest_limit(LinkLimit::Connect, *limits.connect)));
    }
}

// The method and the body; libcurl reads the body during the transfer, so
// it points into `hop`, which outlives it.
void set_method_and_body(TransferOptions& options, const Hop& hop) {
    if (hop.method == "GET" && !hop.body) {
        options.set(CURLOPT_HTTPGET, 1L);
    } else if (hop.method == "HEAD" && !hop.body) {
        options.set(CURLOPT_NOBODY, 1L);
    } else {
        static const char no_body[] = "";
        const char* data = hop.body ? hop.body->data() : no_body;
        const auto size = static_cast<curl_off_t>(hop.body ? hop.body->size() : 0);
        options.set(CURLOPT_POSTFIELDSIZE_LARGE, size);
        options.set(CURLOPT_POSTFIELDS, data);
        if (hop.method != "POST")
            options.set(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
}

// The header lines of `hop` with the default accept header, and with
// libcurl's own additions that this client does not send switched off;
// nothing when memory ran out.
std::optional<HeaderList> header_list(const Hop& hop) {
    curl_slist* lines = nullptr;
    bool complete = true;
    auto append = [&](const std::string& line) {
        // On failure libcurl returns nothing and leaves the list as it was.
        if (curl_slist* longer = curl().slist_append(lines, line.c_str()))
            lines = longer;
        else
            complete = false;
    };
    if (!has_header(hop.headers, "accept"))
        append("accept: */*");
    for (const auto& [name, value] : hop.headers) {
        // "name;" is libcurl's way of sending a header with an empty value.
        append(value.empty() ? name + ";" : name + ": " + value);
    }
    append("Expect:");
    if (hop.body && !has_header(hop.headers, "content-type"))
        append("Content-Type:");
    HeaderList list(lines);
    if (!complete)
        return std::nullopt;
    return list;
}

// What kept a transfer that libcurl ended with `code` from an answer. A
// proxy that answered its tunnel request with anything but 2xx refused it;
// a connection that failed while a proxy was in use is the proxy's.
std::pair<Error::Failure, int> failure_of(CURL* easy, CURLcode code, bool through_proxy) {
    long connect_status = 0;
    curl().easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connect_status);
    if (connect_status != 0 && (connect_status < 200 || connect_status > 299))
        return {Error::Failure::Proxy, static_cast<int>(connect_status)};
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
            return {Error::Failure::HostNotFound, 0};
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_PROXY:
            return {Error::Failure::Proxy, 0};
        case CURLE_COULDNT_CONNECT:
            return {through_proxy ? Error::Failure::Proxy : Error::Failure::NoConnection, 0};
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
            return {Error::Failure::Certificate, 0};
        case CURLE_SSL_CONNECT_ERROR:
            return {Error::Failure::Tls, 0};
        default:
            return {Error::Failure::Unknown, 0};
    }
}

// The limit behind libcurl's own time-out, which fires only where ours would
// have at its longest.
Error::TimeLimitHit backstop_hit(const TransferLimits& limits, const TransferOutcome& outcome) {
    using std::chrono::milliseconds;
    const bool connecting = limits.connect && outcome.link.round_trip.count() == 0;
    const LinkLimit which = connecting || !limits.total ? LinkLimit::Connect : LinkLimit::Total;
    const milliseconds fast =
        which == LinkLimit::Connect ? limits.connect.value_or(milliseconds{0}) : *limits.total;
    return {
        which, longest_limit(which, fast),
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - limits.started),
        outcome.link.round_trip};
}

// The Request error of a transfer that libcurl ended with `code`.
Error transfer_error(CURL* easy, const std::string& url, const ProxyOptions& proxy, CURLcode code,
                     const char* error_buffer, const Collected& collected) {
    if (code == CURLE_FILESIZE_EXCEEDED)
        return Error::request(url, body_limit_cause());
    if (collected.body_too_large || collected.failure)
        return Error::request(url, stopped_transfer_cause(collected));
    const auto [failure, proxy_status] = failure_of(easy, code, !proxy.url.empty());
    return Error::request(url, error_buffer[0] != '\0' ? error_buffer : curl().easy_strerror(code))
        .with_failure(failure, proxy_status);
}

}  // namespace

std::expected<TransferResult, Error> transfer(const Hop& hop, const ProxyOptions& proxy,
                                              const tls::TrustLocations& trust_locations,
                                              const TransferLimits& limits) {
    const std::string& url = hop.url.href();
    const bool uses_tls = hop.url.scheme() == "https" || proxy.url.starts_with("https://");
    if (uses_tls && !curl().https_refusal.empty())
        return std::unexpected(Error::builder(url, curl().https_refusal));
    tls::StoreRef trust;
    SessionShareRef sessions;
    if (uses_tls) {
        trust = tls::process_trust_store().current(trust_locations);
        if (!trust)
            return std::unexpected(
                Error::request(url, "out of memory for the trusted certificates"));
        sessions = process_tls_sessions(trust.get());
    }
    // Cleaned up before the share it may use goes.
    std::unique_ptr<CURL, EasyDeleter> easy(curl().easy_init());
    if (!easy)
        return std::unexpected(Error::request(url, "cannot create a transfer"));

    char error_buffer[CURL_ERROR_SIZE] = {};
    TransferResult result;
    result.response.url = url;
    Collected collected;
    collected.response = &result.response;
    TlsContextData tls{trust.get()};
    TransferOptions options(easy.get());
    set_protocol(options, url, error_buffer, collected);
    set_trust_and_proxy(options, tls, sessions ? share_handle(*sessions) : nullptr, proxy);
    set_backstop_limits(options, limits);
    set_method_and_body(options, hop);
    std::optional<HeaderList> headers = header_list(hop);
    if (!headers)
        return std::unexpected(Error::builder(url, "out of memory for the headers"));
    options.set(CURLOPT_HTTPHEADER, headers->get());
    if (limits.connect_only)
        options.set(CURLOPT_CONNECT_ONLY, 1L);
    if (auto refusal = options.refusal())
        return std::unexpected(Error::builder(url, *refusal));

    const std::string peer = proxy.url.empty() ? origin_of(hop.url) : proxy.url;
    TransferOutcome outcome = run_transfer(easy.get(), peer, uses_tls, limits);
    outcome.link.tls_resumed = tls.resumed;
    if (outcome.loop_failure) {
        return std::unexpected(Error::request(
            url,
            "libcurl's transfer loop failed (code " + std::to_string(*outcome.loop_failure) + ")"));
    }
    if (outcome.limit_hit)
        return std::unexpected(Error::timed_out(url, *outcome.limit_hit));
    if (outcome.code == CURLE_OPERATION_TIMEDOUT)
        return std::unexpected(Error::timed_out(url, backstop_hit(limits, outcome)));
    if (outcome.code != CURLE_OK)
        return std::unexpected(
            transfer_error(easy.get(), url, proxy, outcome.code, error_buffer, collected));
    result.response.link = outcome.link;
    long status = 0;
    curl().easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    result.response.status = static_cast<int>(status);
    char* redirect = nullptr;
    if (curl().easy_getinfo(easy.get(), CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect)
        result.redirect_url = redirect;
    return result;
}

}  // namespace zelvo_platform::http
