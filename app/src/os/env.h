#pragma once
// Environment variables as text.

#include <optional>
#include <string>
#include <string_view>

namespace durvo::os {

std::optional<std::string> env_var(std::string_view name);  // none: missing or not valid Unicode
void set_env_var(std::string_view name, std::string_view value);
void unset_env_var(std::string_view name);

}  // namespace durvo::os
