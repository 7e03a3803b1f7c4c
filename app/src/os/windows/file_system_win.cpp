#include "os/file_system.h"

#include <windows.h>

#include <vector>

#include "os/errors.h"
#include "os/windows/handle.h"
#include "os/windows/long_path.h"

namespace durvo::os {

namespace fs = std::filesystem;

namespace {

Error last_error() { return os_error(static_cast<int>(GetLastError())); }

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The whole path in the literal long-path form, whatever its length: the rename record takes the
// target as one full path.
std::wstring verbatim_path(const fs::path& p) {
  std::wstring full = long_path(p);
  if (full.starts_with(L"\\\\?\\")) return full;
  full = fs::path(full).lexically_normal().make_preferred().native();
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// MinGW's header hides these two behind a mistaken version test; their values are fixed.
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool is_link(DWORD attributes, DWORD tag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(tag);
}

Metadata from_attributes(DWORD attributes, DWORD tag, DWORD size_high, DWORD size_low) {
  if (is_link(attributes, tag)) return {EntryKind::Link, 0};
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return {EntryKind::Folder, 0};
  return {EntryKind::File, (static_cast<std::uint64_t>(size_high) << 32) | size_low};
}

class WinOverwriteFile final : public OverwriteFile {
 public:
  explicit WinOverwriteFile(HANDLE h) : file_(h) {}

  Result<std::uint64_t> length() override {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file_.get(), &info)) return last_error();
    return (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  }

  Status rewind() override {
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(file_.get(), zero, nullptr, FILE_BEGIN)) return last_error();
    return {};
  }

  Result<std::size_t> write(std::span<const std::uint8_t> bytes) override {
    DWORD written = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!WriteFile(file_.get(), bytes.data(), want, &written, nullptr)) return last_error();
    return static_cast<std::size_t>(written);
  }

  void start_writeback() override {}

  Status flush() override {
    if (!FlushFileBuffers(file_.get())) return last_error();
    return {};
  }

  Status truncate() override {
    FILE_END_OF_FILE_INFO end{};
    if (!SetFileInformationByHandle(file_.get(), FileEndOfFileInfo, &end, sizeof end)) return last_error();
    return {};
  }

 private:
  UniqueHandle file_;
};

bool same_file(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION x{}, y{};
  return GetFileInformationByHandle(a, &x) && GetFileInformationByHandle(b, &y) &&
         x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow;
}

class WinFileSystem final : public FileSystem {
 public:
  Result<Metadata> own_metadata(const fs::path& p) override {
    const std::wstring path = long_path(p);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return last_error();
    DWORD tag = 0;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      // The attribute data has no reparse tag; the listing of the name itself does.
      WIN32_FIND_DATAW found{};
      HANDLE h = FindFirstFileExW(path.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
      if (h == INVALID_HANDLE_VALUE) return last_error();
      FindClose(h);
      tag = found.dwReserved0;
    }
    return from_attributes(data.dwFileAttributes, tag, data.nFileSizeHigh, data.nFileSizeLow);
  }

  Result<std::uint64_t> followed_length(const fs::path& p) override {
    UniqueHandle h(CreateFileW(long_path(p).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h) return last_error();
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h.get(), &info)) return last_error();
    return (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  }

  Status list_folder(const fs::path& folder, const std::function<void(const FolderEntry&)>& each) override {
    std::wstring pattern = long_path(folder);
    if (pattern.empty() || !is_separator(pattern.back())) pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW data{};
    HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    do {
      const std::wstring_view name(data.cFileName);
      if (name == L"." || name == L"..") continue;
      each(FolderEntry{std::wstring(name), from_attributes(data.dwFileAttributes, data.dwReserved0,
                                                           data.nFileSizeHigh, data.nFileSizeLow)});
    } while (FindNextFileW(h, &data));
    FindClose(h);
    return {};
  }

  Result<std::unique_ptr<OverwriteFile>> open_for_overwrite(const fs::path& p) override {
    const std::wstring path = long_path(p);
    // The name itself is opened, never what a link in its place points at.
    HANDLE raw = CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (raw == INVALID_HANDLE_VALUE) return last_error();
    UniqueHandle own(raw);
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(own.get(), FileAttributeTagInfo, &tag, sizeof tag)) return last_error();
    if (!(tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
      return std::unique_ptr<OverwriteFile>(std::make_unique<WinOverwriteFile>(own.release()));
    if (IsReparseTagNameSurrogate(tag.ReparseTag)) return std::unique_ptr<OverwriteFile>();
    // Another kind of reparse point (deduplicated, cloud placeholder) is written through its file
    // system filter: open it normally, and only when it is still the same file.
    UniqueHandle data(CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!data) return last_error();
    if (!same_file(own.get(), data.get())) return std::unique_ptr<OverwriteFile>();
    return std::unique_ptr<OverwriteFile>(std::make_unique<WinOverwriteFile>(data.release()));
  }

  Status rename(const fs::path& from, const fs::path& to) override {
    const std::wstring source = long_path(from);
    const std::wstring target = long_path(to);
    if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
    const DWORD first = GetLastError();
    if (first != ERROR_ACCESS_DENIED) return os_error(static_cast<int>(first));
    UniqueHandle h(CreateFileW(source.c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) return os_error(static_cast<int>(first));
    // The target's full path travels inside the record, after its fixed part.
    const std::wstring full = verbatim_path(to);
    std::vector<std::uint8_t> buffer(sizeof(FILE_RENAME_INFO) + full.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(full.size() * sizeof(wchar_t));
    std::copy(full.begin(), full.end(), info->FileName);
    if (!SetFileInformationByHandle(h.get(), kFileRenameInfoEx, info, static_cast<DWORD>(buffer.size())))
      return os_error(static_cast<int>(first));
    return {};
  }

  Status delete_file(const fs::path& p) override {
    const std::wstring path = long_path(p);
    if (DeleteFileW(path.c_str())) return {};
    const DWORD first = GetLastError();
    if (first != ERROR_ACCESS_DENIED) return os_error(static_cast<int>(first));
    UniqueHandle h(CreateFileW(path.c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr));
    if (!h) return os_error(static_cast<int>(first));
    FILE_DISPOSITION_INFO_EX disposition{FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS |
                                         FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE};
    if (!SetFileInformationByHandle(h.get(), kFileDispositionInfoEx, &disposition, sizeof disposition))
      return os_error(static_cast<int>(first));
    return {};
  }

  Status remove_folder(const fs::path& p) override {
    if (!RemoveDirectoryW(long_path(p).c_str())) return last_error();
    return {};
  }

  fs::path canonicalize_or_keep(const fs::path& p) override {
    // No access rights and backup semantics: folders open too, and nothing is locked.
    UniqueHandle h(CreateFileW(long_path(p).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                         nullptr));
    if (!h) return p;
    std::wstring out(MAX_PATH, L'\0');
    for (;;) {
      DWORD n = GetFinalPathNameByHandleW(h.get(), out.data(), static_cast<DWORD>(out.size()),
                                          FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
      if (n == 0) return p;
      if (n < out.size()) {
        out.resize(n);
        return fs::path(out);
      }
      out.assign(n, L'\0');
    }
  }
};

}  // namespace

FileSystem& system_files() {
  static WinFileSystem files;
  return files;
}

}  // namespace durvo::os
