#include "os/file_moves.h"

#include <windows.h>

#include "os/errors.h"

namespace durvo::os {

namespace fs = std::filesystem;

namespace {

Error last_error() { return os_error(static_cast<int>(GetLastError())); }

// Paths near MAX_PATH go through the "\\?\" form, which takes the path literally.
std::wstring long_form(const fs::path& p) {
  const std::wstring& native = p.native();
  if (native.size() < MAX_PATH - 12 || native.starts_with(L"\\\\?\\")) return native;
  std::error_code ec;
  fs::path abs = p.is_absolute() ? p : fs::absolute(p, ec);
  if (ec) return native;
  std::wstring full = abs.lexically_normal().make_preferred().native();
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

}  // namespace

Status rename_replacing(const fs::path& from, const fs::path& to) {
  if (!MoveFileExW(long_form(from).c_str(), long_form(to).c_str(), MOVEFILE_REPLACE_EXISTING)) return last_error();
  return {};
}

Status copy_replacing(const fs::path& from, const fs::path& to) {
  if (!CopyFileExW(long_form(from).c_str(), long_form(to).c_str(), nullptr, nullptr, nullptr, 0)) return last_error();
  return {};
}

Status delete_file(const fs::path& p) {
  if (!DeleteFileW(long_form(p).c_str())) return last_error();
  return {};
}

Result<std::vector<fs::path>> list_folder(const fs::path& folder) {
  WIN32_FIND_DATAW found{};
  const std::wstring pattern = long_form(folder / L"*");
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
