#include "os/files.h"

#include "core/text.h"

namespace durvo::os {

namespace fs = std::filesystem;

// Windows paths are UTF-16 and Linux paths are bytes. These conversions never throw, unlike the
// standard library's own, which reject text that does not convert.
fs::path path_from_utf8(std::string_view utf8) {
#ifdef _WIN32
  std::u16string wide = text::utf8_to_utf16_lossy(utf8);
  return fs::path(std::wstring(wide.begin(), wide.end()));
#else
  return fs::path(std::string(utf8));
#endif
}

std::string path_to_utf8(const fs::path& p) {
#ifdef _WIN32
  const std::wstring& native = p.native();
  return text::utf16_to_utf8_lossy(
      std::u16string_view(reinterpret_cast<const char16_t*>(native.data()), native.size()));
#else
  return text::utf8_lossy(p.native());
#endif
}

std::optional<std::string> path_to_utf8_strict(const fs::path& p) {
#ifdef _WIN32
  const std::wstring& native = p.native();
  return text::utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(native.data()), native.size()));
#else
  if (!text::is_valid_utf8(p.native())) return std::nullopt;
  return p.native();
#endif
}

}  // namespace durvo::os
