// One client assertion signed with the device key in its file against one
// signed in a TPM: wall time and this process's CPU per assertion, and, for
// a software TPM, the CPU of the swtpm process that does the TPM's work.
//
// Usage: sign_bench KEY_FILE COUNT [TPM_URI [SWTPM_PID]]
// The TPM is found through TPM2OPENSSL_TCTI, as by the agent.
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>

#include "zelvo_oidc/device.hpp"
#include "zelvo_oidc/tpm_key.hpp"

namespace {

double cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// utime + stime of process `pid`, in seconds (0 when there is none).
double process_cpu_seconds(const std::string& pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (pid.empty() || close == std::string::npos) {
        return 0;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) {
            ticks += std::stod(field);
        }
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void measure(const char* name, const zelvo_oidc::SigningKey& key, int count,
             const std::string& swtpm_pid) {
    zelvo_oidc::ProviderMetadata metadata;
    metadata.issuer = "https://id.example.org/oidc";
    const std::string client_id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    const auto wall_start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_seconds();
    const double tpm_start = process_cpu_seconds(swtpm_pid);
    for (int i = 0; i < count; ++i) {
        if (!zelvo_oidc::make_device_jwt(client_id, metadata, key)) {
            std::fprintf(stderr, "%s: signing failed\n", name);
            std::exit(1);
        }
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    const double cpu = cpu_seconds() - cpu_start;
    const double tpm = process_cpu_seconds(swtpm_pid) - tpm_start;
    std::printf("%-10s %d assertions: wall %.2f ms, CPU here %.2f ms", name, count,
                wall * 1000 / count, cpu * 1000 / count);
    if (!swtpm_pid.empty()) {
        std::printf(", CPU in swtpm %.2f ms", tpm * 1000 / count);
    }
    std::printf(" per assertion\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || std::atoi(argv[2]) <= 0) {
        std::fprintf(stderr, "usage: sign_bench KEY_FILE COUNT [TPM_URI [SWTPM_PID]]\n");
        return 2;
    }
    const int count = std::atoi(argv[2]);
    auto file_key = zelvo_oidc::read_private_key(argv[1]);
    if (!file_key) {
        std::fprintf(stderr, "key file: %s\n", file_key.error().display().c_str());
        return 1;
    }
    measure("file key", *file_key, count, "");
    if (argc >= 4) {
        // The way to the TPM this process was given, silenced, as the agent
        // sets it.
        const char* tcti = std::getenv(zelvo_oidc::kTctiVariable);
        for (const auto& variable : zelvo_oidc::tpm_environment(tcti ? tcti : "", false)) {
            ::setenv(variable.name.c_str(), variable.value.c_str(), variable.replace ? 1 : 0);
        }
        zelvo_oidc::use_tpm_through(tcti ? tcti : "");
        auto tpm_key = zelvo_oidc::open_tpm_key(argv[3]);
        if (!tpm_key) {
            std::fprintf(stderr, "%s\n", tpm_key.error().display().c_str());
            return 1;
        }
        measure("TPM key", *tpm_key, count, argc >= 5 ? argv[4] : "");
    }
    return 0;
}
