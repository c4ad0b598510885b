// A software TPM for the tests of keys held by a TPM: swtpm, started as a
// child of the test on two loopback sockets the test opened itself (so no
// port is ever taken by someone else in between), with keys made in it by
// tpm2-tools, and stopped by its process id when the object goes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace zelvo_tpm_test {

// Why the TPM tests cannot run here, or nothing when they can: swtpm or
// tpm2-tools missing, OpenSSL's tpm2 provider not installed for the
// architecture the tests were built for.
std::optional<std::string> unavailable_reason();

class SoftwareTpm {
  public:
    // Starts swtpm with a fresh state; throws when it cannot.
    SoftwareTpm();
    // Starts swtpm with a fresh state on `port` and the next one (2321 and
    // 2322 are where the TPM stack looks for a simulator that no setting
    // names); throws when it cannot, as when another program has one.
    explicit SoftwareTpm(int port);
    ~SoftwareTpm();
    SoftwareTpm(const SoftwareTpm&) = delete;
    SoftwareTpm& operator=(const SoftwareTpm&) = delete;

    // The TCTI configuration that reaches it ("swtpm:host=127.0.0.1,port=N").
    const std::string& tcti() const { return tcti_; }

    // Makes a signing key of `algorithm` (tpm2-tools' names: "rsa2048",
    // "rsa1024", "ecc256") under the owner's primary key and makes it
    // persistent at `handle` ("0x81000101"). `attributes` are tpm2_create's
    // object attributes (the sign attribute among them, or not). Throws
    // when a tool fails.
    void create_persistent_key(const std::string& handle, const std::string& algorithm = "rsa2048",
                               const std::string& attributes =
                                   "fixedtpm|fixedparent|sensitivedataorigin|userwithauth|sign");

    // The public key at `handle` as PEM, read by tpm2-tools.
    std::string public_pem(const std::string& handle);

    // A file naming the persistent key at `handle` (a serialized handle,
    // what an object: URI reads), written by tpm2-tools.
    std::filesystem::path serialized_handle(const std::string& handle);

    // Puts the TPM into dictionary-attack lockout, as a guessed password
    // would: one failed authorisation allowed, then a signature by the key
    // at `handle` asked with a wrong password. Every key that is not exempt
    // then refuses to sign for ten minutes.
    void lock_out(const std::string& handle);

    // Stops swtpm (SIGTERM, then waits for it); further use finds no TPM.
    void stop();
    // Stops swtpm and starts it again on the same ports with the state it
    // kept (persistent keys stay): a TPM reset, as at a reboot of the TPM
    // or a restart of a resource manager. Throws when it does not start.
    void restart();

  private:
    // Starts swtpm on `port` and the next one; false when it ended instead
    // (another program has one of them).
    bool start_on(int port);
    // Runs a tpm2-tools program against this TPM; throws when it fails.
    zelvo_test::RunResult tool(std::vector<std::string> args);

    zelvo_test::TempDir state_;
    int port_ = 0;
    std::string tcti_;
    pid_t pid_ = -1;
    bool has_primary_ = false;
};

// Sets the process's environment for the TPM provider and tells the
// library the way to the TPM, as the agent's entry does at start:
// `tcti`, the stack's own messages silenced.
void settle_tpm(std::string_view tcti);

// Whether `signature` is an RS256 signature of `data` under `public_pem`.
bool verify_rs256_with(const std::string& public_pem, std::string_view data,
                       std::string_view signature);

}  // namespace zelvo_tpm_test
