#include "os/file_moves.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "os/errors.h"

namespace durvo::os {

namespace fs = std::filesystem;

Status rename_replacing(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return os_error(errno);
  return {};
}

Status copy_replacing(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return os_error(errno);
  struct stat st{};
  const mode_t mode = ::fstat(in, &st) == 0 ? (st.st_mode & 07777) : 0644;
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    const int code = errno;
    ::close(in);
    return os_error(code);
  }
  int code = 0;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      code = errno;
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        code = errno;
        break;
      }
      done += w;
    }
    if (code) break;
  }
  ::close(in);
  if (::close(out) != 0 && !code) code = errno;
  if (code) return os_error(code);
  return {};
}

Status delete_file(const fs::path& p) {
  if (::unlink(p.c_str()) != 0) return os_error(errno);
  return {};
}

Result<std::vector<fs::path>> list_folder(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return os_error(errno);
  std::vector<fs::path> out;
  errno = 0;
  while (dirent* d = ::readdir(dir)) {
    const std::string_view name = d->d_name;
    if (name != "." && name != "..") out.push_back(folder / d->d_name);
  }
  const int code = errno;
  ::closedir(dir);
  if (code) return os_error(code);
  return out;
}

}  // namespace durvo::os
