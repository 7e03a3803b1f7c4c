#pragma once
// Whether code may be loaded from a path by an elevated program: the folders only administrators
// may change (Windows: the Program Files folders, through the known-folder API) and whether the
// unelevated side of the same user could change a given file or folder (Windows: AccessCheck of
// the path's security descriptor against the session's unelevated token, or the process's own
// token when there is no linked one). Linux: no protected folder, every path counts as changeable.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"

namespace durvo::os {

class PathTrust {
 public:
  virtual ~PathTrust() = default;
  virtual std::vector<std::filesystem::path> protected_roots() = 0;
  // True when that token could write the path's content, add to or delete from it, or change its
  // permissions or owner. An error when its security could not be read.
  virtual Result<bool> user_can_change(const std::filesystem::path& path) = 0;
};

std::unique_ptr<PathTrust> make_system_path_trust();

// The version resource of an executable or library ("120.0.2210.91"); none when it has none.
std::optional<std::string> file_version(const std::filesystem::path& file);

}  // namespace durvo::os
