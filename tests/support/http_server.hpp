// Loopback peers for the network tests: an HTTP(S) server on 127.0.0.1 that
// answers from a handler and records every request, a server that accepts
// connections and never answers, TLS certificates made on the spot, network
// settings that trust them, and a scoped environment.
//
// Nothing here listens on or connects to anything but 127.0.0.1.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/network_settings.hpp"

namespace zelvo_test {

using HttpHeader = std::pair<std::string, std::string>;

struct RecordedRequest {
    std::string method;
    // The request target as sent: a path with its query, or the absolute URL
    // a client writes when it talks to a proxy.
    std::string target;
    // Names in lower case.
    std::vector<HttpHeader> headers;
    std::string body;

    std::optional<std::string> header(std::string_view lower_case_name) const;
};

struct CannedResponse {
    int status = 200;
    std::vector<HttpHeader> headers;
    std::string body;
};

// Convenience answers.
CannedResponse json_response(std::string body, int status = 200);
CannedResponse redirect_response(int status, std::string location);

// Certificate files made by `make_tls_files`, PEM.
struct TlsFiles {
    std::filesystem::path ca_cert;
    std::filesystem::path server_cert;
    std::filesystem::path server_key;
};

// A fresh CA and a server certificate signed by it for the given subject
// alternative names (OpenSSL syntax, e.g. "IP:127.0.0.1,DNS:localhost"),
// written into `folder`.
TlsFiles make_tls_files(const std::filesystem::path& folder,
                        const std::string& subject_alt_names = "IP:127.0.0.1,DNS:localhost");

// The same, with the server certificate valid only between two UTC times
// given as ASN.1 GeneralizedTime text ("20390101000000Z"); the CA is valid
// from an hour before now for a day.
struct Validity {
    std::string not_before;
    std::string not_after;
};
TlsFiles make_tls_files(const std::filesystem::path& folder, const Validity& server_validity);

// Network settings that trust the certificates of the bundle `ca` alone, no
// proxy.
inline zelvo_platform::http::NetworkSettings trusting(const std::filesystem::path& ca) {
    return zelvo_platform::http::NetworkSettings{.trust = {ca.string(), ""}};
}

// An HTTP server on 127.0.0.1 and a free port, serving from its own threads
// until it is destroyed. Every request is recorded before the handler runs.
class TestServer {
  public:
    using Handler = std::function<CannedResponse(const RecordedRequest&)>;

    explicit TestServer(Handler handler);
    // HTTPS with the server certificate and key of `tls`.
    TestServer(Handler handler, const TlsFiles& tls);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    int port() const;
    // "http://127.0.0.1:PORT" (or https) followed by `path`.
    std::string url(std::string_view path = "") const;
    // A copy of what arrived so far, in order.
    std::vector<RecordedRequest> requests() const;
    // Waits until at least `count` requests have arrived (woken by each
    // arrival); false when `limit` passed first.
    bool wait_for_requests(std::size_t count, std::chrono::seconds limit) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A provider's discovery document for `issuer`, its token endpoint at
// `token_endpoint`, its keys at the issuer's "/jwks".
std::string discovery_document(const std::string& issuer, const std::string& token_endpoint);

// A loopback identity provider: its discovery document below "/oidc" (the
// issuer taken from the Host header the agent sent), its token endpoint
// answered by `token`, and a directory that lists "stats-api" at
// `stats_hostname`.
TestServer::Handler provider_handler(std::string stats_hostname,
                                     std::function<CannedResponse(const RecordedRequest&)> token);

// An HTTP server on 127.0.0.1 that answers every GET with `size` bytes of
// body, produced piece by piece as the connection takes them, so a large
// body costs the server no memory. The length is announced in a
// content-length header, or the body is sent chunked without one.
class StreamingServer {
  public:
    StreamingServer(std::uint64_t size, bool announce_length);
    ~StreamingServer();
    StreamingServer(const StreamingServer&) = delete;
    StreamingServer& operator=(const StreamingServer&) = delete;

    std::string url(std::string_view path = "") const;
    // Body bytes handed to the connection so far (what the client read, and
    // at most what the sockets' buffers hold on top).
    std::uint64_t bytes_sent() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Accepts connections on 127.0.0.1 and never sends a byte; connections are
// closed when the object goes.
class SilentServer {
  public:
    SilentServer();
    ~SilentServer();
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    int port() const;
    std::string url(std::string_view path = "") const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 on which nothing listens (bound once, then released).
int closed_port();

// Sets and unsets environment variables, restoring the earlier values when
// it goes. Every instance first clears the proxy variables and
// REQUEST_METHOD, so a proxy set for the machine never captures a test's
// loopback requests.
class ScopedEnv {
  public:
    ScopedEnv();
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    void set(const std::string& name, const std::string& value);
    void unset(const std::string& name);

  private:
    void remember(const std::string& name);
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace zelvo_test
