#include "stats/command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <optional>

#include "platform/unique_fd.hpp"

namespace zelvo_system_stats {

namespace {

using zelvo_platform::IoError;

// How often a program's end is looked for when the kernel cannot announce it.
constexpr std::chrono::milliseconds kExitCheckInterval(50);

struct Pipe {
    zelvo_platform::UniqueFd read;
    zelvo_platform::UniqueFd write;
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

// "120 s", or "1500 ms" for a limit that is not whole seconds.
std::string duration_text(std::chrono::milliseconds duration) {
    if (duration.count() % 1000 == 0) {
        return std::to_string(duration.count() / 1000) + " s";
    }
    return std::to_string(duration.count()) + " ms";
}

// "64 MiB", "512 KiB" or "1000 bytes".
std::string size_text(std::size_t bytes) {
    constexpr std::size_t kKiB = 1024;
    if (bytes != 0 && bytes % (kKiB * kKiB) == 0) {
        return std::to_string(bytes / (kKiB * kKiB)) + " MiB";
    }
    if (bytes != 0 && bytes % kKiB == 0) {
        return std::to_string(bytes / kKiB) + " KiB";
    }
    return std::to_string(bytes) + " bytes";
}

// A started program in its own process group. Whatever happens, the program
// does not outlive the object unreaped: the destructor kills the group and
// reaps the program when nobody did.
class Child {
  public:
    // The pidfd becomes readable when the program ends, so a poll wakes for
    // it. On a kernel without pidfds, the caller's poll wakes now and then.
    explicit Child(pid_t pid)
        : pid_(pid), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
    ~Child() {
        if (!done_) {
            kill_group();
            (void)wait(0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The program's wait status once it has been reaped.
    const std::optional<int>& status() const { return status_; }

    // The descriptor to poll for the program's end; -1 when there is none to
    // poll (poll passes over negative descriptors).
    int end_fd() const { return done_ ? -1 : pidfd_.get(); }
    bool has_end_fd() const { return pidfd_.get() >= 0; }

    // Kills the program and everything it started that stayed in its group.
    void kill_group() const { ::kill(-pid_, SIGKILL); }

    // Reaps the program if it has ended (`flags` WNOHANG) or waits until it
    // does (`flags` 0). An error when its status cannot be had (for example
    // when the children are reaped elsewhere), since then nobody knows how
    // it ended.
    std::expected<void, IoError> wait(int flags) {
        if (done_) {
            return {};
        }
        int status = 0;
        pid_t reaped = 0;
        while ((reaped = ::waitpid(pid_, &status, flags)) < 0) {
            if (errno != EINTR) {
                done_ = true;  // there is nothing left to reap
                return std::unexpected(IoError::from_errno(errno));
            }
        }
        if (reaped == pid_) {
            done_ = true;
            status_ = status;
        }
        return {};
    }

  private:
    pid_t pid_;
    zelvo_platform::UniqueFd pidfd_;
    bool done_ = false;
    std::optional<int> status_;
};

// The two output pipes, read side by side into `out` and `err`.
class OutputReader {
  public:
    OutputReader(int out_fd, int err_fd, std::size_t limit)
        : fds_{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}, limit_(limit) {}

    bool all_closed() const { return fds_[0].fd < 0 && fds_[1].fd < 0; }
    bool over_limit() const { return over_limit_; }

    // Waits up to `timeout` for output or for `end_fd` (-1: none) to become
    // readable, then reads what has come. An error only for a failing poll
    // or read.
    std::expected<void, IoError> read_some(std::chrono::milliseconds timeout, int end_fd,
                                           std::string& out, std::string& err) {
        pollfd polled[3] = {fds_[0], fds_[1], {end_fd, POLLIN, 0}};
        if (::poll(polled, 3, static_cast<int>(std::max<std::int64_t>(timeout.count(), 0))) < 0) {
            if (errno == EINTR) {
                return {};
            }
            return std::unexpected(IoError::from_errno(errno));
        }
        std::string* sinks[2] = {&out, &err};
        for (int i = 0; i < 2; ++i) {
            if (fds_[i].fd < 0 || (polled[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            ssize_t n = ::read(fds_[i].fd, buffer_, sizeof buffer_);
            if (n > 0) {
                std::size_t count = static_cast<std::size_t>(n);
                if (count > limit_ - total_) {
                    over_limit_ = true;
                    return {};
                }
                total_ += count;
                sinks[i]->append(buffer_, count);
            } else if (n == 0) {
                fds_[i].fd = -1;  // poll passes over negative descriptors
            } else if (errno != EINTR && errno != EAGAIN) {
                return std::unexpected(IoError::from_errno(errno));
            }
        }
        return {};
    }

  private:
    pollfd fds_[2];
    std::size_t limit_;
    std::size_t total_ = 0;
    bool over_limit_ = false;
    char buffer_[65536];
};

}  // namespace

std::string command_text(std::string_view program, const std::vector<std::string>& args) {
    std::string text(program);
    for (const std::string& arg : args) {
        text += ' ';
        text += arg;
    }
    return text;
}

bool is_listing_variable(std::string_view name) {
    return name.starts_with(kListingVariablePrefix) ||
           std::ranges::find(kListingVariables, name) != std::end(kListingVariables);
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
        if (folder.starts_with('/')) {  // empty and relative entries are skipped
            std::string candidate = std::string(folder) + "/" + std::string(program);
            struct stat info {};
            if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
                if (::access(candidate.c_str(), X_OK) == 0) {
                    return candidate;
                }
                denied = true;
            } else if (errno == EACCES) {
                denied = true;
            }
        }
        if (colon == std::string_view::npos) {
            break;
        }
        search_path.remove_prefix(colon + 1);
    }
    return std::unexpected(IoError::from_errno(denied ? EACCES : ENOENT));
}

namespace {

// A "NAME=value" or argument list as exec takes it: pointers into `strings`,
// ended by a null pointer.
std::vector<char*> exec_list(std::vector<std::string>& strings) {
    std::vector<char*> list;
    list.reserve(strings.size() + 1);
    for (std::string& entry : strings) {
        list.push_back(entry.data());
    }
    list.push_back(nullptr);
    return list;
}

// Starts `file` as `program` with `args` and `environment`, its standard
// output and error on the write ends of `out_pipe` and `err_pipe`, which
// are closed here once the program holds them.
std::expected<pid_t, IoError> spawn_program(const std::string& file, std::string_view program,
                                            const std::vector<std::string>& args,
                                            const std::vector<std::string>& environment,
                                            Pipe& out_pipe, Pipe& err_pipe) {
    SpawnSetup setup;
    // The agent may ignore signals (SIGPIPE, or whatever it was started
    // ignoring) or block them on its own threads; the child gets every
    // disposition back at its default and an empty mask.
    sigset_t defaults;
    sigfillset(&defaults);
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    posix_spawnattr_setsigmask(&setup.attr, &empty_mask);
    // A group of its own, so that whatever it starts can be killed with it.
    posix_spawnattr_setpgroup(&setup.attr, 0);
    posix_spawnattr_setflags(
        &setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, out_pipe.write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, err_pipe.write.get(), STDERR_FILENO);
    // Nothing else of the agent's: a descriptor opened without close-on-exec
    // (a library's socket of a request in flight) stays with the agent.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);

    std::vector<std::string> argv_strings;
    argv_strings.reserve(args.size() + 1);
    argv_strings.emplace_back(program);
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv = exec_list(argv_strings);
    std::vector<std::string> environment_strings(environment);
    std::vector<char*> envp = exec_list(environment_strings);

    pid_t pid = 0;
    int spawn_error =
        ::posix_spawn(&pid, file.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
    if (spawn_error != 0) {
        return std::unexpected(IoError::from_errno(spawn_error));
    }
    out_pipe.write.reset();
    err_pipe.write.reset();
    return pid;
}

// Reads the started program's output until it has ended and the output is
// closed, within `limits`; `command` names it in the errors. Whatever the
// outcome, `child` is reaped or left for its destructor to kill and reap.
std::expected<CommandOutput, IoError> collect_output(Child& child, OutputReader& reader,
                                                     const CommandLimits& limits,
                                                     const std::string& command) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + limits.time_limit;
    std::optional<Clock::time_point> stop_reading;  // set when the program has been reaped
    CommandOutput output;
    while (true) {
        if (auto waited = child.wait(WNOHANG); !waited) {
            return std::unexpected(waited.error());
        }
        Clock::time_point now = Clock::now();
        if (child.status()) {
            if (reader.all_closed()) {
                break;
            }
            // Something the program started still holds the output open.
            if (!stop_reading) {
                stop_reading = now + limits.grace_after_exit;
            }
            if (now >= *stop_reading) {
                child.kill_group();
                break;
            }
        } else if (now >= deadline) {
            child.kill_group();
            (void)child.wait(0);
            return std::unexpected(
                IoError::custom(zelvo_platform::IoKind::TimedOut,
                                command + " timed out after " + duration_text(limits.time_limit)));
        }

        auto timeout = std::chrono::ceil<std::chrono::milliseconds>(
            (child.status() ? *stop_reading : deadline) - now);
        if (!child.status() && !child.has_end_fd()) {
            timeout = std::min(timeout, kExitCheckInterval);
        }
        if (auto read = reader.read_some(timeout, child.end_fd(), output.out, output.err); !read) {
            return std::unexpected(read.error());
        }
        if (reader.over_limit()) {
            child.kill_group();
            (void)child.wait(0);
            return std::unexpected(
                IoError::custom(zelvo_platform::IoKind::OutputTooLarge,
                                command + " printed more than " + size_text(limits.output_limit)));
        }
    }
    output.status = decode_wait_status(*child.status());
    return output;
}

}  // namespace

std::expected<CommandOutput, IoError> run_command(std::string_view program,
                                                  const std::vector<std::string>& args,
                                                  std::string_view search_path,
                                                  const std::vector<std::string>& environment,
                                                  const CommandLimits& limits) {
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
    auto pid = spawn_program(*file, program, args, environment, out_pipe, err_pipe);
    if (!pid) {
        return std::unexpected(pid.error());
    }
    Child child(*pid);
    OutputReader reader(out_pipe.read.get(), err_pipe.read.get(), limits.output_limit);
    return collect_output(child, reader, limits, command_text(program, args));
}

}  // namespace zelvo_system_stats
