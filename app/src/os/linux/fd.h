#pragma once
// One owner for a file descriptor: closed when the owner goes, movable, never copied.

#include <unistd.h>

#include <utility>

namespace durvo::os {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      (void)close();
      fd_ = o.release();
    }
    return *this;
  }
  ~Fd() { (void)close(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // false when close reported an error (EINTR on close still released the descriptor on Linux).
  bool close() {
    if (fd_ < 0) return true;
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0;
  }

 private:
  int fd_ = -1;
};

}  // namespace durvo::os
