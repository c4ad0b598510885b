#include "src/stats/command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace zelvo_system_stats {

namespace {

using zelvo_platform::IoError;

// Closes a descriptor when it goes out of scope.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = -1;
    }
    int* out() { return &fd_; }

  private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

std::expected<void, IoError> make_pipe(Pipe& pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return std::unexpected(IoError::from_errno(errno));
    }
    *pipe.read.out() = fds[0];
    *pipe.write.out() = fds[1];
    return {};
}

// Owns a posix_spawn attribute and file-action set.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;

    SpawnSetup() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

ExitStatus decode_wait_status(int status) {
    if (WIFSIGNALED(status)) {
        return {true, WTERMSIG(status)};
    }
    return {false, WEXITSTATUS(status)};
}

// The wait status of `pid`; an error when it cannot be had (for example when
// the children are reaped elsewhere), since then nobody knows how it ended.
std::expected<int, IoError> wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return std::unexpected(IoError::from_errno(errno));
        }
    }
    return status;
}

// Reads both pipes until each reaches its end. On an error the caller still
// owns the child.
std::expected<void, IoError> drain(int out_fd, int err_fd, std::string& out, std::string& err) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open_count = 2;
    char buffer[65536];
    while (open_count > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(IoError::from_errno(errno));
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0) {
                fds[i].fd = -1;  // poll skips negative descriptors
                --open_count;
            } else if (errno != EINTR && errno != EAGAIN) {
                return std::unexpected(IoError::from_errno(errno));
            }
        }
    }
    return {};
}

}  // namespace

std::string environment_search_path() {
    const char* path = std::getenv("PATH");
    return path != nullptr ? std::string(path) : std::string("/bin:/usr/bin");
}

std::expected<std::string, IoError> find_program(std::string_view program,
                                                 std::string_view search_path) {
    if (program.empty()) {
        return std::unexpected(IoError::from_errno(ENOENT));
    }
    if (program.find('/') != std::string_view::npos) {
        return std::string(program);
    }
    bool denied = false;
    for (;;) {
        std::size_t colon = search_path.find(':');
        std::string_view folder = search_path.substr(0, colon);
        std::string candidate = folder.empty() ? std::string(program)
                                               : std::string(folder) + "/" + std::string(program);
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            if (::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
            denied = true;
        } else if (errno == EACCES) {
            denied = true;
        }
        if (colon == std::string_view::npos) {
            break;
        }
        search_path.remove_prefix(colon + 1);
    }
    return std::unexpected(IoError::from_errno(denied ? EACCES : ENOENT));
}

std::expected<CommandOutput, IoError> run_command(std::string_view program,
                                                  const std::vector<std::string>& args,
                                                  std::string_view search_path) {
    std::expected<std::string, IoError> file = find_program(program, search_path);
    if (!file) {
        return std::unexpected(file.error());
    }

    Pipe out_pipe;
    Pipe err_pipe;
    if (auto made = make_pipe(out_pipe); !made) {
        return std::unexpected(made.error());
    }
    if (auto made = make_pipe(err_pipe); !made) {
        return std::unexpected(made.error());
    }

    SpawnSetup setup;
    // The agent may ignore SIGPIPE or block signals on its own threads; the
    // child gets neither.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    posix_spawnattr_setsigmask(&setup.attr, &empty_mask);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, out_pipe.write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, err_pipe.write.get(), STDERR_FILENO);

    std::vector<std::string> argv_strings;
    argv_strings.reserve(args.size() + 1);
    argv_strings.emplace_back(program);
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argv_strings) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    pid_t pid = 0;
    int spawn_error =
        ::posix_spawn(&pid, file->c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    if (spawn_error != 0) {
        return std::unexpected(IoError::from_errno(spawn_error));
    }
    out_pipe.write.reset();
    err_pipe.write.reset();

    CommandOutput output;
    if (auto drained = drain(out_pipe.read.get(), err_pipe.read.get(), output.out, output.err);
        !drained) {
        ::kill(pid, SIGKILL);
        (void)wait_for(pid);
        return std::unexpected(drained.error());
    }
    std::expected<int, IoError> status = wait_for(pid);
    if (!status) {
        return std::unexpected(status.error());
    }
    output.status = decode_wait_status(*status);
    return output;
}

}  // namespace zelvo_system_stats
