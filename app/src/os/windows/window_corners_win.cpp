#include <windows.h>
#include <dwmapi.h>

#include "os/window_corners.h"

namespace durvo::os {

void request_round_corners(void* native_window) {
  if (!native_window) return;
  // DWMWA_WINDOW_CORNER_PREFERENCE (33) with DWMWCP_ROUND (2), by number: older SDK headers lack them.
  const DWORD attribute = 33;
  const DWORD round = 2;
  (void)DwmSetWindowAttribute(static_cast<HWND>(native_window), attribute, &round, sizeof round);
}

}  // namespace durvo::os
