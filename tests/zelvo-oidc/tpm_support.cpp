/*
 * Runs swtpm as a child process on two neighbouring loopback ports and drives it with tpm2-tools
 * to make keys, export them and lock the TPM. The constructors and restart go through start_on,
 * which forks and then polls /proc until the child itself listens on both ports. The constructors
 * set tcti_ only after that, and tool hands it to the commands it runs. Those commands share the
 * state folder as working directory, so a file one step writes, such as primary.ctx, is found by
 * the next.
 */
#include "tpm_support.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "zelvo_oidc/tpm_key.hpp"

namespace zelvo_tpm_test {

namespace {

// The program `name` on PATH, or nothing.
std::optional<std::string> on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // With `<=` an empty last entry is still looked at. Once no colon is left, find gives npos and
    // min clamps it to the size: for "/usr/bin:/bin" (13 characters) start goes 0, 9, 14, and 14
    // ends the loop.
    while (start <= folders.size()) {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        const std::filesystem::path candidate =
            std::filesystem::path(folders.substr(start, end - start)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
        start = end + 1;
    }
    return std::nullopt;
}

// Where this program's OpenSSL looks for providers.
std::filesystem::path modules_dir() {
    // An empty OPENSSL_MODULES counts as unset, so the built-in folder is used.
    if (const char* set = std::getenv("OPENSSL_MODULES"); set != nullptr && *set != '\0') {
        return set;
    }
    // "MODULESDIR: \"/usr/lib/x86_64-linux-gnu/ossl-modules\""
    const std::string text = OpenSSL_version(OPENSSL_MODULES_DIR);
    const auto open = text.find('"');
    const auto close = text.rfind('"');
    // Without two distinct quotes (none, or a single one found by both searches) the text is
    // returned as it is.
    if (open == std::string::npos || close <= open) {
        return text;
    }
    return text.substr(open + 1, close - open - 1);
}

// Whether loopback TCP `port` is free now: a socket can be bound to it.
bool port_is_free(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    // The socket is closed again before returning, so the answer holds only for that moment.
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// A port the system hands out as free.
int some_free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    // sin_port is still zero here, which makes bind pick a port; getsockname then tells which. A
    // failure of either leaves 0, which the caller must test for.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

// The socket inodes listening on loopback TCP `port` (from /proc/net/tcp).
std::set<std::string> listening_inodes(int port) {
    std::set<std::string> inodes;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    char wanted[16];
    // The table writes ports as four upper-case hex digits, so 2321 is looked for as ":0911". The
    // colon makes the match cover the whole port field.
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        // State 0A is a listening socket; connections that merely use the same local port are
        // passed over.
        if (state == "0A" && local.ends_with(wanted)) {
            inodes.insert(inode);
        }
    }
    return inodes;
}

// Whether process `pid` holds a socket listening on each of `ports`: then
// it is the one serving them, not some other program that took a port
// first.
bool serves(pid_t pid, std::initializer_list<int> ports) {
    std::set<std::string> held;
    std::error_code error;
    // With the error code, a process whose folder cannot be opened gives an empty listing instead
    // of an exception; nothing is held then, and the answer is false.
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        const auto target = std::filesystem::read_symlink(entry.path(), error).string();
        // A link reads like "socket:[12345]": 8 characters before the inode and one after, so 14 -
        // 9 leaves the 5 digits.
        if (target.starts_with("socket:[")) {
            held.insert(target.substr(8, target.size() - 9));
        }
    }
    for (const int port : ports) {
        const auto inodes = listening_inodes(port);
        // none_of is true for an empty set, so a port nobody listens on yet also gives false.
        if (std::none_of(inodes.begin(), inodes.end(),
                         [&](const std::string& inode) { return held.contains(inode); })) {
            return false;
        }
    }
    return true;
}

std::string must_find(const std::string& name) {
    auto found = on_path(name);
    if (!found) {
        throw std::runtime_error(name + " is not installed");
    }
    return *found;
}

}  // namespace

void settle_tpm(std::string_view tcti) {
    // An entry with `replace` false leaves a value already in the environment alone.
    for (const auto& variable : zelvo_oidc::tpm_environment(tcti, /*stack_messages=*/false)) {
        ::setenv(variable.name.c_str(), variable.value.c_str(), variable.replace ? 1 : 0);
    }
    zelvo_oidc::use_tpm_through(tcti);
}

std::optional<std::string> unavailable_reason() {
    // tpm2_createprimary stands for the whole of tpm2-tools here; must_find still checks each tool
    // when it is run.
    for (const char* program : {"swtpm", "tpm2_createprimary"}) {
        if (!on_path(program)) {
            return std::string(program) +
                   " is not installed (scripts/deps.sh tpm installs swtpm and tpm2-tools)";
        }
    }
    const auto module = modules_dir() / "tpm2.so";
    if (!std::filesystem::exists(module)) {
        return "OpenSSL's tpm2 provider for this architecture is not installed (" +
               module.string() + ")";
    }
    return std::nullopt;
}

SoftwareTpm::SoftwareTpm() {
    // The TCTI reaches the control channel at the command port plus one.
    // Two free neighbours are chosen; should another program take one of
    // them before swtpm binds it, swtpm ends and the next pair is tried.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int port = some_free_port();
        // The upper limit keeps port + 1 a valid port. A false from start_on leads to another
        // pair, but a missing swtpm or a failed fork throws and ends the attempts at once.
        if (port != 0 && port < 65535 && port_is_free(port + 1) && start_on(port)) {
            port_ = port;
            tcti_ = "swtpm:host=127.0.0.1,port=" + std::to_string(port);
            return;
        }
    }
    throw std::runtime_error("swtpm did not start on a pair of free loopback ports");
}

SoftwareTpm::SoftwareTpm(int port) {
    // No destructor runs when a constructor throws; that leaves no child behind, because start_on
    // has already reaped its own before it returns false.
    if (!start_on(port)) {
        throw std::runtime_error("swtpm did not start on ports " + std::to_string(port) + " and " +
                                 std::to_string(port + 1));
    }
    port_ = port;
    tcti_ = "swtpm:host=127.0.0.1,port=" + std::to_string(port);
}

void SoftwareTpm::restart() {
    stop();
    // The same ports and state folder are used, so tcti_ stays valid for whoever already holds it.
    if (!start_on(port_)) {
        throw std::runtime_error("swtpm did not start again on ports " + std::to_string(port_) +
                                 " and " + std::to_string(port_ + 1));
    }
}

bool SoftwareTpm::start_on(int port) {
    const std::string address = ",bindaddr=127.0.0.1";
    // The flags make swtpm ready for TPM commands without a client first initialising it over the
    // control channel or sending the startup command.
    std::vector<std::string> args = {must_find("swtpm"),
                                     "socket",
                                     "--tpm2",
                                     "--tpmstate",
                                     "dir=" + state_.path().string(),
                                     "--server",
                                     "type=tcp,port=" + std::to_string(port) + address,
                                     "--ctrl",
                                     "type=tcp,port=" + std::to_string(port + 1) + address,
                                     "--flags",
                                     "not-need-init,startup-clear"};
    // These pointers lead into the strings of `args`, which must not change from here on. The
    // array is built before the fork so that the child has nothing left to do but execv, or _exit
    // when that fails.
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // Ready once swtpm itself listens on both ports; a swtpm that ended
    // could not have them.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // WNOHANG gives 0 while the child runs. Its own pid means it has ended and is now reaped,
        // so pid_ is cleared: stop must not signal a number the system may give to another
        // process.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        if (serves(pid_, {port, port + 1})) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The child still runs but did not serve both ports in time. It is ended here, since the next
    // start would overwrite pid_ and lose track of it.
    stop();
    return false;
}

SoftwareTpm::~SoftwareTpm() {
    // This runs before the members are destroyed, so swtpm has ended before its state folder goes.
    stop();
}

void SoftwareTpm::stop() {
    // The guard makes a second stop harmless, and keeps kill from being called with -1, which
    // would signal every process it may reach.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        // A signal can interrupt the wait, which is then taken up again. Returning only after the
        // child is reaped lets restart bind the same ports.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
}

zelvo_test::RunResult SoftwareTpm::tool(std::vector<std::string> args) {
    // The program is looked up on the test's own PATH and run by its full path, as the PATH given
    // to it below is a fixed one.
    args[0] = must_find(args[0]);
    // Copied for the error message, because `args` is moved from in the next step.
    const std::string command = args[0];
    auto result = zelvo_test::run({.args = std::move(args),
                                   .env = {{"PATH", "/usr/bin:/bin"}, {"TPM2TOOLS_TCTI", tcti_}},
                                   .cwd = state_.path()});
    if (result.exit_status != 0) {
        throw std::runtime_error(command + " failed: " + result.err);
    }
    return result;
}

void SoftwareTpm::create_persistent_key(const std::string& handle, const std::string& algorithm,
                                        const std::string& attributes) {
    // Without a resource manager between the tools and the TPM, every tool
    // leaves its objects loaded: each step flushes them, or the TPM runs
    // out of object slots. The primary key is an elliptic-curve one: the
    // TPM makes it at once, where an RSA one takes seconds.
    if (!has_primary_) {
        // The saved context lets later commands load the primary key again after it was flushed,
        // so one is made per object and has_primary_ remembers it.
        tool({"tpm2_createprimary", "-Q", "-C", "o", "-G", "ecc", "-c", "primary.ctx"});
        tool({"tpm2_flushcontext", "-t"});
        has_primary_ = true;
    }
    tool({"tpm2_create", "-Q", "-C", "primary.ctx", "-G", algorithm, "-a", attributes, "-u",
          "key.pub", "-r", "key.priv"});
    tool({"tpm2_flushcontext", "-t"});
    tool({"tpm2_load", "-Q", "-C", "primary.ctx", "-u", "key.pub", "-r", "key.priv", "-c",
          "key.ctx"});
    tool({"tpm2_flushcontext", "-t"});
    // This makes the key persistent at `handle`. The flush after it drops only transient objects,
    // so the key stays, and the next call may overwrite the key files.
    tool({"tpm2_evictcontrol", "-Q", "-C", "o", "-c", "key.ctx", handle});
    tool({"tpm2_flushcontext", "-t"});
}

std::string SoftwareTpm::public_pem(const std::string& handle) {
    tool({"tpm2_readpublic", "-Q", "-c", handle, "-f", "pem", "-o", "public.pem"});
    return zelvo_test::read_file(state_.path() / "public.pem");
}

void SoftwareTpm::lock_out(const std::string& handle) {
    // The limit has to be set first, so that the single wrong password below is enough to reach
    // it.
    tool({"tpm2_dictionarylockout", "-Q", "-s", "-n", "1", "-t", "600", "-l", "600"});
    const auto message = state_.path() / "message";
    std::ofstream(message) << "guess";
    bool refused = false;
    try {
        tool({"tpm2_sign", "-Q", "-c", handle, "-p", "wrong", "-g", "sha256", "-o",
              (state_.path() / "signature").string(), message.string()});
    } catch (const std::runtime_error&) {
        // tool reports the refused signature as an exception, which is the outcome wanted here.
        // The opposite case is thrown after the try block, where this handler cannot swallow it.
        refused = true;
    }
    if (!refused) {
        throw std::runtime_error("the TPM signed with a wrong password");
    }
}

std::filesystem::path SoftwareTpm::serialized_handle(const std::string& handle) {
    // The handle is part of the name, so files for different handles do not overwrite each other.
    const auto path = state_.path() / ("handle-" + handle + ".tr");
    tool({"tpm2_readpublic", "-Q", "-c", handle, "-t", path.string()});
    return path;
}

bool verify_rs256_with(const std::string& public_pem, std::string_view data,
                       std::string_view signature) {
    BIO* bio = BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    // Text that is not a PEM public key verifies nothing.
    if (key == nullptr) {
        return false;
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pkey_ctx = nullptr;
    // RS256 is PKCS #1 v1.5 padding with SHA-256. Each call must give exactly 1: a mismatch gives
    // 0 and errors may be negative, which a plain truth test would accept. pkey_ctx belongs to ctx
    // and is freed with it.
    const bool ok =
        EVP_DigestVerifyInit(ctx, &pkey_ctx, EVP_sha256(), nullptr, key) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(pkey_ctx, RSA_PKCS1_PADDING) == 1 &&
        EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                         signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                         data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

}  // namespace zelvo_tpm_test
