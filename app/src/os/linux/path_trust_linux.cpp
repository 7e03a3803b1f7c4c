#include "os/path_trust.h"

namespace durvo::os {

namespace {

class LinuxPathTrust final : public PathTrust {
 public:
  std::vector<std::filesystem::path> protected_roots() override { return {}; }
  Result<bool> user_can_change(const std::filesystem::path&) override { return true; }
};

}  // namespace

std::unique_ptr<PathTrust> make_system_path_trust() { return std::make_unique<LinuxPathTrust>(); }

std::optional<std::string> file_version(const std::filesystem::path&) { return std::nullopt; }

}  // namespace durvo::os
