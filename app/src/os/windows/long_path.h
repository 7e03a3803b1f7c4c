#pragma once
// Paths of any length for the Win32 file calls: a path that is relative, or 248 UTF-16 units or
// longer, goes in its absolute form with the "\\?\" prefix ("\\?\UNC\" for network paths), which
// lifts MAX_PATH but is taken literally, so it is made absolute and normalised first.

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

namespace durvo::os {

std::wstring long_path(const std::filesystem::path& p);

// The open file's path as the system names it now, links resolved (GetFinalPathNameByHandleW,
// normalised, in the "\\?\" form); none when the system can't say.
std::optional<std::wstring> final_path(HANDLE h);

}  // namespace durvo::os
