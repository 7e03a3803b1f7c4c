#pragma once
// Reading /proc files into a buffer the caller keeps, and naming a process's files on the stack, so
// that a scan over every process makes no allocation once the buffer has grown to fit.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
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

// The next field of a line whose fields are separated by blanks; empty at the end of the line.
inline std::string_view next_field(std::string_view& line) {
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  const auto end = std::min(line.find(' '), line.size());
  auto field = line.substr(0, end);
  line.remove_prefix(end);
  return field;
}

// A /proc folder name that is a pid ("1234"); false for any other entry.
inline bool is_pid_name(const char* name, std::uint32_t& pid) {
  if (*name == '\0') return false;
  std::uint64_t v = 0;
  for (const char* p = name; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(*p - '0');
    if (v > UINT32_MAX) return false;
  }
  pid = static_cast<std::uint32_t>(v);
  return true;
}

// "<pid><tail>" ("1234/stat"), relative to a descriptor of /proc, on the stack.
inline void pid_path(char (&out)[32], const char* pid, const char* tail) {
  std::size_t n = 0;
  for (const char* p = pid; *p && n < 20; ++p) out[n++] = *p;
  for (const char* p = tail; *p && n < 31; ++p) out[n++] = *p;
  out[n] = '\0';
}

}  // namespace durvo::os
