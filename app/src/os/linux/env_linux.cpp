#include "os/env.h"

#include <cstdlib>

#include "core/text.h"

namespace durvo::os {

namespace {

bool usable_name(std::string_view name) {
  return !name.empty() && name.find('\0') == std::string_view::npos &&
         name.find('=') == std::string_view::npos;
}

}  // namespace

std::optional<std::string> env_var(std::string_view name) {
  if (!usable_name(name)) return std::nullopt;
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  std::string value(v);
  if (!text::is_valid_utf8(value)) return std::nullopt;
  return value;
}

void set_env_var(std::string_view name, std::string_view value) {
  if (!usable_name(name) || value.find('\0') != std::string_view::npos) return;
  setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

void unset_env_var(std::string_view name) {
  if (!usable_name(name)) return;
  unsetenv(std::string(name).c_str());
}

}  // namespace durvo::os
