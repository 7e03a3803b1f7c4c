#pragma once
// Moving, copying, deleting and listing files for the startup-entry backups.

#include <filesystem>
#include <vector>

#include "core/errors.h"

namespace durvo::os {

// Renames in one step, replacing an existing file at the destination.
Status rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);
// Copies the file (Windows: CopyFileExW), replacing an existing destination.
Status copy_replacing(const std::filesystem::path& from, const std::filesystem::path& to);
Status delete_file(const std::filesystem::path& p);
// The folder's entries (full paths) in the order the file system returns them.
Result<std::vector<std::filesystem::path>> list_folder(const std::filesystem::path& folder);

}  // namespace durvo::os
