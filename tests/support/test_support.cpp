/*
 * Gives the test programs temporary files, key and base64url helpers, and a way to run another
 * program. In run(), the arguments and environment are laid out before the fork, the child wires
 * its descriptors and executes the program, and the parent drains both pipes before it reaps the
 * child. A failure to set things up throws, while the child's own failure comes back in the
 * RunResult. TempDir owns its folder from constructor to destructor, so paths returned by write()
 * last only as long as the object.
 */
#include "support/test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace zelvo_test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zelvo-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so `pattern` holds the real path afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary folder");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // With an error code remove_all reports failure without throwing, as a destructor must; the
    // folder then stays behind.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(const std::string& relative, const std::string& content,
                                     bool executable) const {
    std::filesystem::path target = path_ / relative;
    std::filesystem::create_directories(target.parent_path());
    {
        // The inner scope closes the file before the permissions change and the path is returned.
        // Linux refuses to execute a file that is still open for writing.
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out << content;
    }
    if (executable) {
        // Replaces the mode as a whole, giving 0750.
        std::filesystem::permissions(target, std::filesystem::perms::owner_all |
                                                 std::filesystem::perms::group_read |
                                                 std::filesystem::perms::group_exec);
    }
    return target;
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::filesystem::path fixture(const std::string& relative) {
    return std::filesystem::path(ZELVO_FIXTURES_DIR) / relative;
}

std::string agent_binary() {
    return ZELVO_BINARY;
}

std::optional<std::string> pem_body_piece_in(const std::string& pem, const std::string& output,
                                             std::size_t length) {
    std::istringstream lines(pem);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.starts_with("-----")) {
            continue;
        }
        // Slides over each line by itself: a 64-character line with length 16 gives 49 pieces, and
        // a shorter line than `length` gives none. A piece that runs across a line break is not
        // looked for.
        for (std::size_t start = 0; start + length <= line.size(); ++start) {
            const std::string piece = line.substr(start, length);
            if (output.find(piece) != std::string::npos) {
                return piece;
            }
        }
    }
    return std::nullopt;
}

zelvo_platform::Url parsed_url(const std::string& text) {
    auto url = zelvo_platform::parse_absolute_url(text);
    if (!url)
        throw std::runtime_error(url.error().display());
    return *url;
}

RunResult run(const RunOptions& options) {
    int out_pipe[2];
    int err_pipe[2];
    // O_CLOEXEC closes the original ends at exec, while the copies made by dup2 stay open as the
    // child's output.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // Filled completely before pointers into it are taken below, because a growing vector would
    // move its strings.
    std::vector<std::string> env_strings;
    for (const auto& [name, value] : options.env) {
        env_strings.push_back(name + "=" + value);
    }
    std::vector<char*> argv;
    for (const auto& arg : options.args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : env_strings) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    // Between fork and exec the child keeps to plain system calls, since another thread of the
    // test may have held a lock, such as the allocator's, at the fork.
    if (pid == 0) {
        int null_in = open("/dev/null", O_RDONLY);
        dup2(null_in, 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // Ignored signals stay ignored across exec, so a test program that ignores SIGPIPE would
        // pass that on. The reset comes first so that `ignored_signals` can still ask for it.
        signal(SIGPIPE, SIG_DFL);
        for (const int ignored : options.ignored_signals) {
            signal(ignored, SIG_IGN);
        }
        if (options.cwd && chdir(options.cwd->c_str()) != 0) {
            _exit(126);
        }
        execve(argv[0], argv.data(), envp.data());
        // Follows the shell: 127 when the program cannot be executed, 126 above when the folder
        // cannot be entered. _exit skips the parent's exit handlers and buffered output.
        _exit(127);
    }
    // While the parent held a write end, the reads below would never see the end of the output.
    close(out_pipe[1]);
    close(err_pipe[1]);

    RunResult result;
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    bool killed = false;
    // Both pipes are read in one loop, so the child cannot get stuck on a full one while the
    // parent waits for the other.
    while (open_count > 0) {
        // Wakes at least every 200 ms to look at the deadline, so a silent child is killed up to
        // that much late.
        int wait_ms = 200;
        if (poll(fds, 2, wait_ms) < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                char buffer[65536];
                ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    sinks[i]->append(buffer, static_cast<std::size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    close(fds[i].fd);
                    // poll skips negative descriptors, so the finished pipe no longer wakes the
                    // loop.
                    fds[i].fd = -1;
                    --open_count;
                }
            }
        }
        if (!killed && options.timeout_seconds > 0 && std::chrono::steady_clock::now() > deadline) {
            // The loop goes on after the kill, so output written before it is still collected.
            kill(pid, SIGKILL);
            killed = true;
        }
    }
    for (auto& fd : fds) {
        if (fd.fd >= 0) {
            close(fd.fd);
        }
    }
    int status = 0;
    rusage usage{};
    // wait4 reports the usage of this child, not a maximum over all children so far. Linux gives
    // ru_maxrss in KiB.
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    result.peak_memory_kib = usage.ru_maxrss;
    if (WIFEXITED(status)) {
        result.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

// Rewrites the text to the standard alphabet with padding and then decodes it: "-_8" becomes
// "+/8=" and gives the two bytes FB FF.
std::string base64url_decode(std::string_view text) {
    std::string standard;
    for (const char c : text) {
        if (c == '-' || c == '_') {
            standard += c == '-' ? '+' : '/';
        } else if (std::isalnum(static_cast<unsigned char>(c))) {
            standard += c;
        } else {
            throw std::runtime_error("not unpadded base64url: " + std::string(text));
        }
    }
    // Four characters carry three bytes; a single one left over has 6 bits, too few for a byte.
    if (standard.size() % 4 == 1) {
        throw std::runtime_error("no base64url has this length: " + std::string(text));
    }
    // The outer remainder turns 4 into 0 for full groups: lengths 6, 7 and 8 need 2, 1 and 0
    // characters.
    const std::size_t padding = (4 - standard.size() % 4) % 4;
    standard.append(padding, '=');
    std::string bytes(standard.size() / 4 * 3, '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                       reinterpret_cast<const unsigned char*>(standard.data()),
                                       static_cast<int>(standard.size()));
    if (length < 0) {
        throw std::runtime_error("not unpadded base64url: " + std::string(text));
    }
    // OpenSSL counts the zero bytes that the padding stands for.
    bytes.resize(static_cast<std::size_t>(length) - padding);
    return bytes;
}

}  // namespace zelvo_test
