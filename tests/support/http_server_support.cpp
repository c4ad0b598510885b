/*
 * Builds the loopback peers and the environment guard that network tests run against. A test makes
 * certificates, starts a server whose constructor binds a free port and spawns a thread, then
 * points a client at `url()`. In `TestServer` a request is recorded under a mutex, waiters are
 * woken, and the handler's answer is copied into the library's response. `StreamingServer`
 * produces its body on demand, while `SilentServer` works on raw sockets. The destructors end the
 * thread before the state it uses is freed.
 */
#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <httplib.h>

namespace zelvo_test {

namespace {

// The HTTP client leaves SIGPIPE to the program (http.hpp), and the agent's
// main ignores it. A test program that talks to these peers does the same
// from its start: a client or a peer writing to a connection the other side
// has closed gets EPIPE instead of ending the test program.
[[maybe_unused]] const bool kSigpipeIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// Changes ASCII letters alone, whatever the locale: 'H' (72) becomes 'h' (104), and bytes outside
// A to Z pass through. Recorded header names rely on this for exact comparison later.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    });
    return text;
}

// ---- certificates -----------------------------------------------------------

struct KeyDeleter {
    // Owning OpenSSL objects through these deleters frees them when `check` throws halfway
    // through.
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

void check(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(std::string("making test certificates: ") + what);
}

// `issuer` and `cert` form the context from which OpenSSL derives key identifiers; for a
// self-signed certificate both are the same. Must run before signing, because the signature covers
// the extensions.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    // `value` is in OpenSSL's configuration syntax, where a leading "critical," sets the critical
    // flag. Text that does not parse gives null.
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    // The certificate takes a copy, so the original is still ours to free; -1 appends at the end.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate valid from an hour ago until a day from now. A null `issuer`
// makes it self-issued. The caller adds extensions and then signs.
Cert make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer, long serial) {
    Cert cert(X509_new());
    check(cert != nullptr, "X509_new");
    // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Starting 3600 seconds in the past keeps the certificate from counting as not yet valid
    // through a small clock difference.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                               0);
    // A verifier finds the signer by matching this name with the CA's subject, so it is taken from
    // the issuer certificate itself.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    return cert;
}

// Writes the certificate when `cert` is set, otherwise the private key, so a caller passes null
// for the other one. The key goes out unencrypted, and no passphrase is needed to load it.
void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
    FILE* file = std::fopen(path.c_str(), "w");
    check(file != nullptr, "open output");
    bool ok = cert ? PEM_write_X509(file, cert) == 1
                   : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // Closed before the result is checked, so that a throw does not leave the file open.
    std::fclose(file);
    check(ok, "write PEM");
}

}  // namespace

namespace {

// Does the work for both public overloads. A null `server_validity` keeps the window `make_cert`
// set; otherwise the server certificate's two times are replaced, and the CA's stay as they are.
TlsFiles make_tls_files(const std::filesystem::path& folder, const std::string& subject_alt_names,
                        const Validity* server_validity) {
    Key ca_key(EVP_EC_gen("P-256"));
    Key server_key(EVP_EC_gen("P-256"));
    check(ca_key && server_key, "key generation");

    Cert ca = make_cert(ca_key.get(), "Test CA", nullptr, 1);
    add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // "hash" is computed from the public key already in the certificate. It has to be there before
    // the server certificate is built, whose authority key identifier is copied from it.
    add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    // `X509_sign` returns the signature's size, or 0 on failure, hence the comparison with zero
    // rather than with 1.
    check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "sign CA");

    Cert server = make_cert(server_key.get(), "test server", ca.get(), 2);
    if (server_validity) {
        // Malformed text is refused here. Dates before 2050 are stored in the shorter form X.509
        // asks for: "20390101000000Z" becomes "390101000000Z".
        check(ASN1_TIME_set_string_X509(X509_getm_notBefore(server.get()),
                                        server_validity->not_before.c_str()) == 1,
              "not before");
        check(ASN1_TIME_set_string_X509(X509_getm_notAfter(server.get()),
                                        server_validity->not_after.c_str()) == 1,
              "not after");
    }
    add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
    add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    // Clients compare the host they dialled with these names. The servers' URLs use the bare
    // address, so they match an "IP:" entry, not a "DNS:" one.
    add_extension(server.get(), ca.get(), NID_subject_alt_name, subject_alt_names);
    // "keyid:always" makes this step fail if the CA has no subject key identifier.
    add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    check(X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0, "sign server");

    std::filesystem::create_directories(folder);
    TlsFiles files{folder / "ca.pem", folder / "server.pem", folder / "server-key.pem"};
    // The CA's private key is not written; it goes with `ca_key`, so nothing more can be signed by
    // this CA afterwards.
    write_pem(files.ca_cert, ca.get(), nullptr);
    write_pem(files.server_cert, server.get(), nullptr);
    write_pem(files.server_key, nullptr, server_key.get());
    return files;
}

}  // namespace

TlsFiles make_tls_files(const std::filesystem::path& folder, const std::string& subject_alt_names) {
    return make_tls_files(folder, subject_alt_names, nullptr);
}

TlsFiles make_tls_files(const std::filesystem::path& folder, const Validity& server_validity) {
    return make_tls_files(folder, "IP:127.0.0.1,DNS:localhost", &server_validity);
}

// ---- canned answers -----------------------------------------------------------

std::optional<std::string> RecordedRequest::header(std::string_view lower_case_name) const {
    // The first match wins when a header is repeated. Names are compared byte for byte, so a name
    // asked for with capitals finds nothing.
    for (const HttpHeader& h : headers) {
        if (h.first == lower_case_name)
            return h.second;
    }
    return std::nullopt;
}

CannedResponse json_response(std::string body, int status) {
    return CannedResponse{status, {{"content-type", "application/json"}}, std::move(body)};
}

CannedResponse redirect_response(int status, std::string location) {
    return CannedResponse{status, {{"location", std::move(location)}}, ""};
}

std::string discovery_document(const std::string& issuer, const std::string& token_endpoint) {
    return R"({"issuer":")" + issuer + R"(","authorization_endpoint":")" + issuer +
           R"(/auth","jwks_uri":")" + issuer + R"(/jwks","token_endpoint":")" + token_endpoint +
           R"(","response_types_supported":["code"],)"
           R"("subject_types_supported":["public"],)"
           R"("id_token_signing_alg_values_supported":["RS256"]})";
}

TestServer::Handler provider_handler(std::string stats_hostname,
                                     std::function<CannedResponse(const RecordedRequest&)> token) {
    // Captured by value because the handler outlives this call. It runs on the server's threads,
    // so `token` must cope with being called from there.
    return [stats_hostname, token](const RecordedRequest& request) -> CannedResponse {
        const std::string issuer = "http://" + request.header("host").value_or("") + "/oidc";
        if (request.target == "/oidc/.well-known/openid-configuration") {
            return json_response(discovery_document(issuer, issuer + "/token"));
        }
        if (request.target == "/oidc/jwks") {
            return json_response(R"({"keys":[]})");
        }
        if (request.target == "/oidc/token") {
            return token(request);
        }
        // The target is compared with its query, so a different limit falls through to the 404
        // below.
        if (request.target == "/applications/.well-known?limit=1000") {
            return json_response(R"({"applications":[{"id":"1","type":"server","name":"Stats",)"
                                 R"("hostname":")" +
                                 stats_hostname +
                                 R"(","client_identifier":"stats-api"}],)"
                                 R"("total":1})");
        }
        return json_response("{}", 404);
    };
}

// ---- TestServer ---------------------------------------------------------------

struct TestServer::Impl {
    // Held by base pointer so that one `Impl` serves both the plain and the TLS server.
    std::unique_ptr<httplib::Server> server;
    Handler handler;
    std::string scheme;
    int port = 0;
    std::thread thread;
    // Guards `requests` alone; the other fields are set before the serving thread starts. Mutable,
    // like the condition variable, so that const methods can lock and wait.
    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    std::vector<RecordedRequest> requests;

    // Needs `server` and `handler` in place, as requests may arrive as soon as the thread runs.
    void start() {
        auto serve = [this](const httplib::Request& req, httplib::Response& res) {
            RecordedRequest recorded;
            recorded.method = req.method;
            recorded.target = req.target;
            for (const auto& [name, value] : req.headers) {
                // The library's own notes about the connection, not headers.
                if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
                    name == "LOCAL_PORT") {
                    continue;
                }
                recorded.headers.emplace_back(lower(name), value);
            }
            recorded.body = req.body;
            {
                // The lock ends before the handler runs, so a handler may itself call
                // `requests()`, and a slow one does not hold up other recordings.
                std::lock_guard lock(mutex);
                requests.push_back(recorded);
            }
            arrived.notify_all();
            // Waiters have been woken by now, so `wait_for_requests` can return before this answer
            // is sent.
            CannedResponse answer = handler(recorded);
            res.status = answer.status;
            for (const auto& [name, value] : answer.headers)
                res.set_header(name, value);
            res.body = answer.body;
        };
        const char* any = ".*";
        server->Get(any, serve);
        server->Post(any, serve);
        server->Put(any, serve);
        server->Patch(any, serve);
        server->Delete(any, serve);
        server->Options(any, serve);
        // Answers go out at once: without it the head and the body of an
        // answer wait on the client's delayed acknowledgement (40 ms).
        server->set_tcp_nodelay(true);
        // Binding happens on the constructing thread, so the port is known, and a failure can be
        // thrown, before any thread exists.
        port = server->bind_to_any_port("127.0.0.1");
        if (port <= 0)
            throw std::runtime_error("test server cannot bind 127.0.0.1");
        thread = std::thread([this] { server->listen_after_bind(); });
        // Waits up to 500 × 2 ms, about a second, for the accept loop to start, so that a
        // destructor following at once finds a running server to stop.
        for (int i = 0; i < 500 && !server->is_running(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
};

TestServer::TestServer(Handler handler) : impl_(std::make_unique<Impl>()) {
    impl_->server = std::make_unique<httplib::Server>();
    impl_->handler = std::move(handler);
    impl_->scheme = "http";
    impl_->start();
}

TestServer::TestServer(Handler handler, const TlsFiles& tls) : impl_(std::make_unique<Impl>()) {
    impl_->server =
        std::make_unique<httplib::SSLServer>(tls.server_cert.c_str(), tls.server_key.c_str());
    // The library reports an unusable certificate or key through this flag instead of throwing.
    if (!impl_->server->is_valid())
        throw std::runtime_error("test TLS server cannot start");
    impl_->handler = std::move(handler);
    impl_->scheme = "https";
    impl_->start();
}

// `stop()` makes the listening call return; the join must come before `impl_` is freed, since the
// thread works on it through a raw pointer.
TestServer::~TestServer() {
    impl_->server->stop();
    if (impl_->thread.joinable())
        impl_->thread.join();
}

int TestServer::port() const {
    return impl_->port;
}

std::string TestServer::url(std::string_view path) const {
    return impl_->scheme + "://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

std::vector<RecordedRequest> TestServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

bool TestServer::wait_for_requests(std::size_t count, std::chrono::seconds limit) const {
    std::unique_lock lock(impl_->mutex);
    // The condition is tested before the first wait, so requests that came earlier count, and a
    // `count` of 0 returns true at once. The count runs from the server's start, not from this
    // call.
    return impl_->arrived.wait_for(lock, limit, [&] { return impl_->requests.size() >= count; });
}

// ---- StreamingServer ----------------------------------------------------------

struct StreamingServer::Impl {
    httplib::Server server;
    int port = 0;
    std::thread thread;
    // Summed over all requests. Atomic because the server's threads add to it while a test reads
    // it.
    std::atomic<std::uint64_t> sent{0};
};

StreamingServer::StreamingServer(std::uint64_t size, bool announce_length)
    : impl_(std::make_unique<Impl>()) {
    Impl* impl = impl_.get();
    impl->server.Get(
        ".*", [impl, size, announce_length](const httplib::Request&, httplib::Response& res) {
            // One 64 KiB block shared by all connections; being static, it outlives the providers
            // that send from it.
            static const std::string piece(64 * 1024, 'x');
            // Hands out the next piece, or ends the body once `size` bytes went out.
            auto next = [impl, size](std::uint64_t offset, httplib::DataSink& sink) {
                if (offset >= size)
                    return false;
                // The last piece is cut to fit: 150000 bytes go out as 65536, 65536 and 18928.
                const auto length =
                    static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - offset));
                // A failed write ends the body, and its piece is not counted as sent.
                if (!sink.write(piece.data(), length))
                    return false;
                impl->sent += length;
                return true;
            };
            if (announce_length) {
                res.set_content_provider(
                    static_cast<std::size_t>(size), "application/octet-stream",
                    [next](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                        return next(offset, sink);
                    });
            } else {
                res.set_chunked_content_provider(
                    "application/octet-stream",
                    [next, size](std::size_t offset, httplib::DataSink& sink) {
                        // Without an announced length the end has to be signalled: `done()` sends
                        // the closing chunk, whereas returning false would break the answer off.
                        if (offset >= size) {
                            sink.done();
                            return true;
                        }
                        return next(offset, sink);
                    });
            }
        });
    impl->port = impl->server.bind_to_any_port("127.0.0.1");
    if (impl->port <= 0)
        throw std::runtime_error("streaming server cannot bind 127.0.0.1");
    impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
    for (int i = 0; i < 500 && !impl->server.is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

StreamingServer::~StreamingServer() {
    impl_->server.stop();
    if (impl_->thread.joinable())
        impl_->thread.join();
}

std::string StreamingServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

std::uint64_t StreamingServer::bytes_sent() const {
    return impl_->sent;
}

// ---- SilentServer -------------------------------------------------------------

namespace {

// Returns a descriptor the caller must close. A `backlog` of 0 leaves the socket bound but not
// listening.
int listen_on_loopback(int backlog) {
    // Close-on-exec keeps programs started by a test from inheriting the socket and holding the
    // port.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free one; `port_of` reads back which.
    address.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (backlog > 0 && ::listen(fd, backlog) != 0)) {
        ::close(fd);
        throw std::runtime_error("bind 127.0.0.1");
    }
    return fd;
}

int port_of(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

}  // namespace

struct SilentServer::Impl {
    int listener = -1;
    int port = 0;
    std::atomic<bool> stopping{false};
    // Touched by the thread alone until it is joined, so it needs no lock.
    std::vector<int> accepted;
    std::thread thread;
};

SilentServer::SilentServer() : impl_(std::make_unique<Impl>()) {
    impl_->listener = listen_on_loopback(16);
    impl_->port = port_of(impl_->listener);
    impl_->thread = std::thread([impl = impl_.get()] {
        while (!impl->stopping) {
            pollfd fd{impl->listener, POLLIN, 0};
            // The 20 ms limit lets the loop look at `stopping` regularly; a blocking accept would
            // hold up the destructor until a client came.
            if (::poll(&fd, 1, 20) > 0) {
                int client = ::accept4(impl->listener, nullptr, nullptr, SOCK_CLOEXEC);
                // Kept open on purpose: closing it would show the client an end of stream instead
                // of silence.
                if (client >= 0)
                    impl->accepted.push_back(client);
            }
        }
    });
}

SilentServer::~SilentServer() {
    // The flag must be set before the join, and the descriptors closed after it, when the thread
    // can no longer add to `accepted` or poll the listener.
    impl_->stopping = true;
    impl_->thread.join();
    for (int fd : impl_->accepted)
        ::close(fd);
    ::close(impl_->listener);
}

int SilentServer::port() const {
    return impl_->port;
}

std::string SilentServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

int closed_port() {
    int fd = listen_on_loopback(0);
    int port = port_of(fd);
    ::close(fd);
    return port;
}

// ---- ScopedEnv ----------------------------------------------------------------

ScopedEnv::ScopedEnv() {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                             "all_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"}) {
        // Goes through `unset` so that the cleared values are remembered and come back too. Both
        // spellings are listed because variable names are case-sensitive.
        unset(name);
    }
}

ScopedEnv::~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
        // An empty optional means the variable did not exist and is removed again; one that was
        // set to empty text is restored as empty.
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
}

// Keeps the value from before the first change only. If X was "1" and is set to "2" and then "3",
// "1" is restored.
void ScopedEnv::remember(const std::string& name) {
    if (saved_.contains(name))
        return;
    const char* value = std::getenv(name.c_str());
    // Copied at once, since the pointer from `getenv` may not survive the change that follows.
    saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
    // Must come before the change, or the new value would be saved as the earlier one.
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
}

}  // namespace zelvo_test
