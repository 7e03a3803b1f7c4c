#include "os/message_box.h"

#include <windows.h>

#include "os/windows/wide.h"

namespace durvo::os {

int message_box(std::string_view text, std::string_view caption, BoxIcon icon) {
  UINT flags = MB_OK | MB_SETFOREGROUND | (icon == BoxIcon::Error ? MB_ICONERROR : MB_ICONWARNING);
  return MessageBoxW(nullptr, widen(text).c_str(), widen(caption).c_str(), flags);
}

}  // namespace durvo::os
