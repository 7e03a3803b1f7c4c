// Linux has no Startup folders.

#include "os/known_folders.h"

namespace durvo::os {

namespace {

class NoKnownFolders final : public KnownFolders {
 public:
  std::optional<std::filesystem::path> startup(FolderScope) override { return std::nullopt; }
};

}  // namespace

std::unique_ptr<KnownFolders> make_system_known_folders() { return std::make_unique<NoKnownFolders>(); }

}  // namespace durvo::os
