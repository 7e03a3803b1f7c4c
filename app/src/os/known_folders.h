#pragma once
// Folders the system names for the user: the Startup folders. Windows: the known-folder API
// (FOLDERID_Startup, FOLDERID_CommonStartup), which follows folder redirection. Linux: none.

#include <filesystem>
#include <memory>
#include <optional>

namespace durvo::os {

enum class FolderScope { User, AllUsers };

class KnownFolders {
 public:
  virtual ~KnownFolders() = default;
  virtual std::optional<std::filesystem::path> startup(FolderScope scope) = 0;
};

std::unique_ptr<KnownFolders> make_system_known_folders();

}  // namespace durvo::os
