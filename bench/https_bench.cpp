// CPU of one HTTPS request against the TLS handshake it cannot do without.
//
// A loopback TLS server (the test suite's) answers a short GET. The client
// trusts what a device trusts: its trusted bundle is a copy of the system's
// bundle (/etc/ssl/certs/ca-certificates.crt) with the server's test CA
// appended, so each request pays for the real bundle as it would in the
// field.
//
//   BM_https_request           http::send of one GET, bundle as above
//   BM_https_request_single_ca the same, trusting the test CA alone
//   BM_tls_handshake           TCP connect and TLS handshake alone, with
//                              chain and address verification, from a
//                              context made once
//
// Google Benchmark's CPU column counts the benchmark thread alone (libcurl
// works on the calling thread for a numeric address), so the server's work
// is left out. Goal: BM_https_request at most 3 ms of CPU above
// BM_tls_handshake.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/http.hpp"
#include "support/http_server.hpp"
#include "support/test_support.hpp"

namespace {

namespace http = zelvo_platform::http;

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// One server and its trust files for the whole run.
struct Loopback {
    zelvo_test::TempDir dir;
    zelvo_test::TlsFiles tls = zelvo_test::make_tls_files(dir.path() / "tls");
    std::filesystem::path bundle = dir.write(
        "bundle.pem", zelvo_test::read_file(kSystemBundle) + zelvo_test::read_file(tls.ca_cert));
    zelvo_test::TestServer server{[](const zelvo_test::RecordedRequest&) {
                                      return zelvo_test::CannedResponse{200, {}, "ok"};
                                  },
                                  tls};
};

Loopback& loopback() {
    static Loopback instance;
    return instance;
}

void run_requests(benchmark::State& state, const std::filesystem::path& trusted) {
    Loopback& peer = loopback();
    http::Request request;
    request.url = peer.server.url("/");
    request.total_timeout = std::chrono::seconds(10);
    request.network.trust = {trusted.string(), ""};
    for (auto _ : state) {
        auto response = http::send(request);
        if (!response) {
            state.SkipWithError(response.error().display().c_str());
            break;
        }
        benchmark::DoNotOptimize(response->body);
    }
}

void BM_https_request(benchmark::State& state) {
    run_requests(state, loopback().bundle);
}
BENCHMARK(BM_https_request)->Unit(benchmark::kMillisecond);

void BM_https_request_single_ca(benchmark::State& state) {
    run_requests(state, loopback().tls.ca_cert);
}
BENCHMARK(BM_https_request_single_ca)->Unit(benchmark::kMillisecond);

void BM_tls_handshake(benchmark::State& state) {
    Loopback& peer = loopback();
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                          SSL_CTX_free);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(ctx.get(), peer.tls.ca_cert.c_str(), nullptr) != 1)
        throw std::runtime_error("cannot load the test CA");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(peer.server.port()));
    for (auto _ : state) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            state.SkipWithError("cannot connect");
            break;
        }
        SSL* ssl = SSL_new(ctx.get());
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
        SSL_set_fd(ssl, fd);
        const bool verified = SSL_connect(ssl) == 1 && SSL_get_verify_result(ssl) == X509_V_OK;
        SSL_free(ssl);
        ::close(fd);
        if (!verified) {
            state.SkipWithError("handshake failed");
            break;
        }
    }
}
BENCHMARK(BM_tls_handshake)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The HTTP client leaves SIGPIPE to the program, as the agent's main does.
    std::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
