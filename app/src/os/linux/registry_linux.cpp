// Linux has no registry: every key is missing.

#include <cerrno>

#include "os/errors.h"
#include "os/registry.h"

namespace durvo::os {

namespace {

class NoRegistry final : public Registry {
 public:
  Result<std::vector<std::string>> subkeys(RegRoot, std::string_view) override { return os_error(ENOENT); }
  Result<std::vector<std::pair<std::string, RegistryValue>>> values(RegRoot, std::string_view) override {
    return os_error(ENOENT);
  }
  Result<RegistryValue> get_value(RegRoot, std::string_view, std::string_view) override {
    return os_error(ENOENT);
  }
  Status set_value(RegRoot, std::string_view, std::string_view, const RegistryValue&) override {
    return os_error(ENOENT);
  }
  Result<std::vector<std::optional<RegistryValue>>> named_values(RegRoot, std::string_view,
                                                                 std::span<const std::string_view>) override {
    return os_error(ENOENT);
  }
  Status delete_value(RegRoot, std::string_view, std::string_view) override { return os_error(ENOENT); }
  bool present() const override { return false; }
};

}  // namespace

std::unique_ptr<Registry> make_system_registry() { return std::make_unique<NoRegistry>(); }

Status delete_system_registry_tree(RegRoot, std::string_view) { return os_error(ENOENT); }

}  // namespace durvo::os
