#pragma once
// Reading /proc files into a buffer the caller keeps, so that a scan over every process makes no
// allocation once the buffer has grown to fit.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace durvo::os {

// The whole file, relative to dir_fd (AT_FDCWD for an absolute path). The view lives until the
// next call with the same buffer. None: the file could not be opened or read.
inline std::optional<std::string_view> read_small_file(int dir_fd, const char* path, std::vector<char>& buffer) {
  const int fd = ::openat(dir_fd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::size_t got = 0;
  for (;;) {
    if (got == buffer.size()) buffer.resize(buffer.size() * 2);
    const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return std::string_view(buffer.data(), got);
}

inline std::uint64_t parse_decimal(std::string_view s) {
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

}  // namespace durvo::os
