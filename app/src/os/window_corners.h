#pragma once
// Asking the desktop window manager to round a window's corners (Windows 11; elsewhere the request
// is refused or there is nothing to ask). The result is not reported: the window keeps the
// corners it has.

namespace durvo::os {

// `native_window` is the shell's native handle of the window (an HWND on Windows).
void request_round_corners(void* native_window);

}  // namespace durvo::os
