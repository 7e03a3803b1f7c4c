#include "os/env.h"

#include <windows.h>

#include <cstdlib>

#include "core/text.h"
#include "os/windows/wide.h"

namespace durvo::os {

namespace {

// A name the environment can hold: non-empty, no NUL, no "=" after its first character.
bool usable_name(std::string_view name) {
  return !name.empty() && name.find('\0') == std::string_view::npos &&
         name.find('=', 1) == std::string_view::npos;
}

}  // namespace

std::optional<std::string> env_var(std::string_view name) {
  if (!usable_name(name)) return std::nullopt;
  std::optional<std::u16string> wide_name = text::utf8_to_utf16(name);
  if (!wide_name) return std::nullopt;
  const auto* wname = reinterpret_cast<const wchar_t*>(wide_name->c_str());
  std::wstring value(64, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wname, value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() != ERROR_SUCCESS) return std::nullopt;  // missing
      value.clear();                                              // set, but empty
      break;
    }
    if (n < value.size()) {
      value.resize(n);
      break;
    }
    value.assign(n, L'\0');  // n counts the terminator; it may also have grown meanwhile
  }
  return text::utf16_to_utf8(
      std::u16string_view(reinterpret_cast<const char16_t*>(value.data()), value.size()));
}

// Both the Win32 environment block and the C runtime's copy are updated, so getenv and child
// processes agree with env_var. The C runtime goes first: it also writes the Win32 block, where an
// empty value would mean removal.
void set_env_var(std::string_view name, std::string_view value) {
  if (!usable_name(name) || value.find('\0') != std::string_view::npos) return;
  std::wstring wname = widen(name);
  std::wstring wvalue = widen(value);
  _wputenv_s(wname.c_str(), wvalue.c_str());
  SetEnvironmentVariableW(wname.c_str(), wvalue.c_str());
}

void unset_env_var(std::string_view name) {
  if (!usable_name(name)) return;
  std::wstring wname = widen(name);
  _wputenv_s(wname.c_str(), L"");
  SetEnvironmentVariableW(wname.c_str(), nullptr);
}

}  // namespace durvo::os
