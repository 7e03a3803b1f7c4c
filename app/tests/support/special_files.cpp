#include "support/special_files.h"

#include <cstdlib>
#include <fstream>

#include "os/file_system.h"
#include "os/files.h"

#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace durvo::testing {

namespace fs = std::filesystem;

#ifndef _WIN32

bool make_deep_tree(const fs::path& top, int levels, int file_every, std::size_t file_bytes) {
  if (::mkdir(top.c_str(), 0755) != 0 && errno != EEXIST) return false;
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::string bytes(file_bytes, 'z');
  for (int i = 1; fd >= 0 && i <= levels; ++i) {
    if (::mkdirat(fd, "d", 0755) != 0) break;
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
    if (fd < 0 || (i % file_every != 0 && i != levels)) continue;
    const int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0) break;
    const bool whole = ::write(file, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(file);
    if (!whole) break;
    if (i == levels) {
      ::close(fd);
      return true;
    }
  }
  if (fd >= 0) ::close(fd);
  return false;
}

void remove_deep_tree(const fs::path& top) {
  const std::string command = "rm -rf -- '" + top.string() + "'";
  (void)std::system(command.c_str());
}

TestMount::TestMount(const fs::path& at, const std::optional<fs::path>& source) : at_(at) {
  const int done = source ? ::mount(source->c_str(), at.c_str(), nullptr, MS_BIND, nullptr)
                          : ::mount("durvo-test", at.c_str(), "tmpfs", 0, "size=4m");
  mounted_ = done == 0;
  if (!mounted_) why_ = std::string("mount: ") + std::strerror(errno);
}

TestMount::~TestMount() {
  if (mounted_) (void)::umount2(at_.c_str(), MNT_DETACH);
}

bool make_fifo(const fs::path& p) { return ::mkfifo(p.c_str(), 0644) == 0; }

std::optional<std::uint64_t> allocated_bytes(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

std::optional<std::size_t> open_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  std::size_t n = 0;
  while (::readdir(dir)) ++n;
  ::closedir(dir);
  return n;
}

bool write_exact(const fs::path& folder, const fs::path::string_type& name, const std::string& text) {
  std::ofstream out(folder / name, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

bool make_folder_exact(const fs::path& folder, const fs::path::string_type& name) {
  return ::mkdir((folder / name).c_str(), 0755) == 0;
}

#else

namespace {
std::wstring exact(const fs::path& folder, const fs::path::string_type& name) {
  std::wstring full = fs::absolute(folder).lexically_normal().make_preferred().native();
  if (!full.starts_with(L"\\\\?\\")) full = L"\\\\?\\" + full;
  if (!full.ends_with(L"\\")) full += L'\\';
  return full + name;
}
}  // namespace

bool make_deep_tree(const fs::path&, int, int, std::size_t) { return false; }
void remove_deep_tree(const fs::path& top) {
  std::error_code ec;
  fs::remove_all(top, ec);
}

TestMount::TestMount(const fs::path& at, const std::optional<fs::path>&) : at_(at) {
  why_ = "no mounts made by tests on Windows";
}
TestMount::~TestMount() = default;

bool make_fifo(const fs::path&) { return false; }

std::optional<std::uint64_t> allocated_bytes(const fs::path& p) {
  DWORD high = 0;
  const DWORD low = GetCompressedFileSizeW(p.c_str(), &high);
  if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) return std::nullopt;
  return (static_cast<std::uint64_t>(high) << 32) | low;
}

std::optional<std::size_t> open_descriptors() { return std::nullopt; }

bool write_exact(const fs::path& folder, const fs::path::string_type& name, const std::string& text) {
  HANDLE h = CreateFileW(exact(folder, name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size();
  CloseHandle(h);
  return ok;
}

bool make_folder_exact(const fs::path& folder, const fs::path::string_type& name) {
  return CreateDirectoryW(exact(folder, name).c_str(), nullptr) != 0;
}

#endif

bool make_sparse_file(const fs::path& p, std::uint64_t length, const std::string& data) {
#ifdef _WIN32
  HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD ignored = 0;
  DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);
  CloseHandle(h);
#endif
  {
    std::fstream out(p, std::ios::binary | std::ios::in | std::ios::out | (fs::exists(p) ? std::ios::openmode{} : std::ios::trunc));
    if (!out) return false;
    out.seekp(0);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.seekp(static_cast<std::streamoff>(length / 2));
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  std::error_code ec;
  fs::resize_file(p, length, ec);
  if (ec) return false;
#ifdef _WIN32
  const DWORD attributes = GetFileAttributesW(p.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_SPARSE_FILE)) return false;
#endif
  auto allocated = allocated_bytes(p);
  return allocated && *allocated < length / 4;
}

bool exists_exact(const fs::path& folder, const fs::path::string_type& name) {
  auto open = os::system_files().open_folder(folder);
  if (!open) return false;
  bool found = false;
  (void)(*open)->list([&](const os::FolderEntry& e) { found = found || e.name == name; });
  return found;
}

}  // namespace durvo::testing
