#pragma once
// Test double of os::Registry: in memory, with the same semantics and error codes as the Win32 one.

#include <atomic>
#include <map>
#include <mutex>

#include "os/registry.h"

namespace durvo::os {

class MemoryRegistry final : public Registry {
 public:
  Result<std::vector<std::string>> subkeys(RegRoot root, std::string_view path) override;
  Result<std::vector<std::pair<std::string, RegistryValue>>> values(RegRoot root,
                                                                     std::string_view path) override;
  Result<RegistryValue> get_value(RegRoot root, std::string_view path, std::string_view name) override;
  Result<std::vector<std::optional<RegistryValue>>> named_values(
      RegRoot root, std::string_view path, std::span<const std::string_view> names) override;
  Status set_value(RegRoot root, std::string_view path, std::string_view name,
                   const RegistryValue& value) override;
  Status delete_value(RegRoot root, std::string_view path, std::string_view name) override;

  void create_key(RegRoot root, std::string_view path);
  // Makes every open of this key fail with the given os error code (e.g. 5, access denied).
  void fail_key(RegRoot root, std::string_view path, int os_code);
  // Makes deleting a value of this key fail with the given os error code; reading still works.
  void fail_deletes(RegRoot root, std::string_view path, int os_code);
  // How many key listings (subkeys) have been asked for: a scan's footprint.
  int reads() const { return reads_.load(); }
  // How many values have been handed out, by listings and by name.
  int value_reads() const { return value_reads_.load(); }

 private:
  struct Key;
  Key* find(RegRoot root, std::string_view path, bool create);
  std::mutex mu_;
  std::shared_ptr<Key> roots_[2];
  std::atomic<int> reads_{0};
  std::atomic<int> value_reads_{0};
};

}  // namespace durvo::os
