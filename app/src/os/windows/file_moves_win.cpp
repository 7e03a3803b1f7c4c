#include "os/file_moves.h"

#include <windows.h>

#include "os/errors.h"
#include "os/windows/long_path.h"

namespace durvo::os {

namespace fs = std::filesystem;

namespace {

Error last_error() { return os_error(static_cast<int>(GetLastError())); }

}  // namespace

Status rename_replacing(const fs::path& from, const fs::path& to) {
  if (!MoveFileExW(long_path(from).c_str(), long_path(to).c_str(), MOVEFILE_REPLACE_EXISTING)) return last_error();
  return {};
}

Status copy_replacing(const fs::path& from, const fs::path& to) {
  if (!CopyFileExW(long_path(from).c_str(), long_path(to).c_str(), nullptr, nullptr, nullptr, 0)) return last_error();
  return {};
}

Status delete_file(const fs::path& p) {
  if (!DeleteFileW(long_path(p).c_str())) return last_error();
  return {};
}

Result<std::vector<fs::path>> list_folder(const fs::path& folder) {
  WIN32_FIND_DATAW found{};
  const std::wstring pattern = long_path(folder / L"*");
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  std::vector<fs::path> out;
  DWORD code = 0;
  do {
    const std::wstring_view name(found.cFileName);
    if (name != L"." && name != L"..") out.push_back(folder / std::wstring(name));
  } while (FindNextFileW(h, &found));
  code = GetLastError();
  FindClose(h);
  if (code != ERROR_NO_MORE_FILES) return os_error(static_cast<int>(code));
  return out;
}

}  // namespace durvo::os
