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
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }

    // Whether a descriptor is held (an open call that failed gave -1).
    explicit operator bool() const { return fd_ >= 0; }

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
