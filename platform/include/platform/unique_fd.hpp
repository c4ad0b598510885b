// An open file descriptor that is closed when its holder goes.
#pragma once

#include <unistd.h>

namespace zelvo_platform {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    // The descriptor, or -1 when none is held.
    int get() const { return fd_; }
    // Closes the descriptor now.
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = -1;
    }
    // Where a call that opens a descriptor can write it (pipe2, pidfd_open).
    int* out() { return &fd_; }

  private:
    int fd_ = -1;
};

}  // namespace zelvo_platform
