#pragma once
// The Windows registry as a service. On Linux there is none: every open fails as "not found".

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.h"

namespace durvo::os {

enum class RegRoot { LocalMachine, CurrentUser };

// Registry value types with their Win32 numbers.
enum class RegType : std::uint32_t {
  None = 0, String = 1, ExpandString = 2, Binary = 3, Dword = 4, MultiString = 7, Qword = 11,
};

struct RegistryValue {
  std::uint32_t type = 0;           // a RegType number (other numbers pass through unchanged)
  std::vector<std::uint8_t> data;   // raw bytes as the registry holds them (strings in UTF-16LE)

  static RegistryValue string(std::string_view utf8, RegType t = RegType::String);  // NUL-terminated
  static RegistryValue multi_string(const std::vector<std::string>& items);
  static RegistryValue dword(std::uint32_t v);
  static RegistryValue qword(std::uint64_t v);
  static RegistryValue binary(std::vector<std::uint8_t> bytes);
  bool operator==(const RegistryValue&) const = default;
};

// REG_SZ, REG_EXPAND_SZ and REG_MULTI_SZ as text: UTF-16 decoded (lossy), trailing NULs dropped,
// the strings of a REG_MULTI_SZ joined by line feeds. Other types: none.
std::optional<std::string> registry_value_text(const RegistryValue& v);
std::optional<std::uint64_t> registry_value_number(const RegistryValue& v);  // DWORD or QWORD

// Key paths use backslashes ("SOFTWARE\\Microsoft\\..."); names compare case-insensitively.
// Errors carry the system's text and code; is_not_found() tells a missing key or value. Listings
// skip an entry that cannot be read (the rest of the key is listed) and names that are not valid
// UTF-16.
class Registry {
 public:
  virtual ~Registry() = default;
  // False where the system has no registry (Linux).
  virtual bool present() const { return true; }
  virtual Result<std::vector<std::string>> subkeys(RegRoot root, std::string_view path) = 0;
  virtual Result<std::vector<std::pair<std::string, RegistryValue>>> values(RegRoot root,
                                                                             std::string_view path) = 0;
  virtual Result<RegistryValue> get_value(RegRoot root, std::string_view path, std::string_view name) = 0;
  // Only the values named, from one open of the key: each one none when missing or unreadable.
  // Fails only when the key cannot be opened.
  virtual Result<std::vector<std::optional<RegistryValue>>> named_values(
      RegRoot root, std::string_view path, std::span<const std::string_view> names) = 0;
  // Creates the key (and its parents) when missing.
  virtual Status set_value(RegRoot root, std::string_view path, std::string_view name,
                           const RegistryValue& value) = 0;
  virtual Status delete_value(RegRoot root, std::string_view path, std::string_view name) = 0;
};

std::unique_ptr<Registry> make_system_registry();

// Removes a key of the system registry with everything below it (Linux: not found).
Status delete_system_registry_tree(RegRoot root, std::string_view path);

}  // namespace durvo::os
