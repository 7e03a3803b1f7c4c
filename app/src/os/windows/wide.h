#pragma once
// UTF-8 <-> UTF-16 at the Win32 boundary. wchar_t is 16 bits on Windows, so a wide string is a
// u16string in another type.

#include <optional>
#include <string>
#include <string_view>

#include "core/text.h"

namespace durvo::os {

static_assert(sizeof(wchar_t) == sizeof(char16_t));

inline std::wstring widen(std::string_view utf8) {
  std::u16string u = text::utf8_to_utf16_lossy(utf8);
  return std::wstring(reinterpret_cast<const wchar_t*>(u.data()), u.size());
}

inline std::u16string_view as_utf16(std::wstring_view wide) {
  return std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size());
}

inline std::string narrow(std::wstring_view wide) { return text::utf16_to_utf8_lossy(as_utf16(wide)); }

// None when the text holds an unpaired surrogate.
inline std::optional<std::string> narrow_strict(std::wstring_view wide) { return text::utf16_to_utf8(as_utf16(wide)); }

}  // namespace durvo::os
