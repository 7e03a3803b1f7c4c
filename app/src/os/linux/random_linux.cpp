#include "os/random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace durvo::os {

namespace {

[[noreturn]] void fatal(const char* what) {
  // Nothing sensible can go on without the system's generator.
  std::fprintf(stderr, "%s failed: errno %d\n", what, errno);
  std::abort();
}

// Kernels before 3.17 have no getrandom.
void fill_from_urandom(std::uint8_t* p, std::size_t left) {
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) fatal("open /dev/urandom");
  while (left > 0) {
    ssize_t n = ::read(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fatal("read /dev/urandom");
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  close(fd);
}

}  // namespace

void random_fill(std::span<std::uint8_t> out) {
  std::uint8_t* p = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    ssize_t n = getrandom(p, left, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOSYS) return fill_from_urandom(p, left);
      fatal("getrandom");
    }
    // Large requests may be served in parts.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace durvo::os
