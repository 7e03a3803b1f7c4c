#include "os/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "os/errors.h"

namespace durvo::os {

namespace fs = std::filesystem;

namespace {

Error last_error() { return os_error(errno); }

Metadata from_stat(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return {EntryKind::Link, 0};
  if (S_ISDIR(st.st_mode)) return {EntryKind::Folder, 0};
  return {EntryKind::File, static_cast<std::uint64_t>(st.st_size)};
}

class PosixOverwriteFile final : public OverwriteFile {
 public:
  explicit PosixOverwriteFile(int fd) : fd_(fd) {}
  ~PosixOverwriteFile() override { ::close(fd_); }

  Result<std::uint64_t> length() override {
    struct stat st{};
    if (::fstat(fd_, &st) != 0) return last_error();
    return static_cast<std::uint64_t>(st.st_size);
  }

  Status rewind() override {
    offset_ = 0;
    behind_ = 0;
    return {};
  }

  Result<std::size_t> write(std::span<const std::uint8_t> bytes) override {
    for (;;) {
      ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset_));
      if (n >= 0) {
        offset_ += static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
      }
      if (errno != EINTR) return last_error();
    }
  }

  void start_writeback() override {
    if (offset_ > behind_) {
      (void)::sync_file_range(fd_, static_cast<off_t>(behind_), static_cast<off_t>(offset_ - behind_),
                              SYNC_FILE_RANGE_WRITE);
    }
    behind_ = offset_;
  }

  Status flush() override {
    if (::fsync(fd_) != 0) return last_error();
    return {};
  }

  Status truncate() override {
    if (::ftruncate(fd_, 0) != 0) return last_error();
    return {};
  }

 private:
  int fd_;
  std::uint64_t offset_ = 0;
  std::uint64_t behind_ = 0;  // where the range not yet handed to start_writeback begins
};

class PosixFileSystem final : public FileSystem {
 public:
  Result<Metadata> own_metadata(const fs::path& p) override {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) return last_error();
    return from_stat(st);
  }

  Result<std::uint64_t> followed_length(const fs::path& p) override {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return last_error();
    return static_cast<std::uint64_t>(st.st_size);
  }

  Status list_folder(const fs::path& folder, const std::function<void(const FolderEntry&)>& each) override {
    // O_NOFOLLOW: a folder that became a link since it was looked at is not listed through it.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return last_error();
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      Error e = last_error();
      ::close(fd);
      return e;
    }
    for (;;) {
      errno = 0;
      const dirent* d = ::readdir(dir);
      if (!d) break;  // the end, or an unreadable rest
      if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
      struct stat st{};
      if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      each(FolderEntry{d->d_name, from_stat(st)});
    }
    ::closedir(dir);
    return {};
  }

  Result<std::unique_ptr<OverwriteFile>> open_for_overwrite(const fs::path& p) override {
    // O_NONBLOCK: a FIFO or device in the file's place must not hang the job; it changes nothing
    // for a regular file.
    int fd = ::open(p.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      const int code = errno;
      struct stat st{};
      if (code == ELOOP && ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return std::unique_ptr<OverwriteFile>();
      return os_error(code);
    }
    return std::unique_ptr<OverwriteFile>(std::make_unique<PosixOverwriteFile>(fd));
  }

  Status rename(const fs::path& from, const fs::path& to) override {
    if (::renameat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str()) != 0) return last_error();
    return {};
  }

  Status delete_file(const fs::path& p) override {
    if (::unlinkat(AT_FDCWD, p.c_str(), 0) != 0) return last_error();
    return {};
  }

  Status remove_folder(const fs::path& p) override {
    if (::rmdir(p.c_str()) != 0) return last_error();
    return {};
  }

  fs::path canonicalize_or_keep(const fs::path& p) override {
    char* resolved = ::realpath(p.c_str(), nullptr);
    if (!resolved) return p;
    fs::path out(resolved);
    std::free(resolved);
    return out;
  }
};

}  // namespace

FileSystem& system_files() {
  static PosixFileSystem files;
  return files;
}

}  // namespace durvo::os
