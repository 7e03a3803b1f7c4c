#pragma once
// Environment variables as text.

#include <optional>
#include <string>
#include <string_view>

namespace durvo::os {

std::optional<std::string> env_var(std::string_view name);  // none: missing or not valid Unicode
// A variable that names a folder: an empty value counts as missing too (a path built on it would
// name the current folder instead).
inline std::optional<std::string> env_folder_var(std::string_view name) {
  auto value = env_var(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}
void set_env_var(std::string_view name, std::string_view value);
void unset_env_var(std::string_view name);

}  // namespace durvo::os
