#pragma once
// Paths of any length for the Win32 file calls: a path that is relative, or 248 UTF-16 units or
// longer, goes in its absolute form with the "\\?\" prefix ("\\?\UNC\" for network paths), which
// lifts MAX_PATH but is taken literally, so it is made absolute and normalised first.

#include <filesystem>
#include <string>

namespace durvo::os {

std::wstring long_path(const std::filesystem::path& p);

}  // namespace durvo::os
