#pragma once
// Pieces of the Win32 shell that stand on their own: the tray icon image, the pickers and the URL
// opener. Only the shell's own sources include this (it needs windows.h).

#include <windows.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "shell/page_paths.h"

namespace durvo::shell::win32 {

// An icon of size x size pixels from RGBA pixels (straight alpha), scaled down by area averaging;
// null when it cannot be made. The caller destroys it with DestroyIcon.
HICON icon_from_rgba(std::span<const std::uint8_t> rgba, int width, int height, int size);

// The native pickers, shown on the calling thread (never the UI thread): they block until closed.
// The chosen paths come sorted by whether they survive as text (shell/page_paths); none:
// cancelled; a folder pick gives at most one.
Result<PagePaths> pick_files();
Result<PagePaths> pick_folder();

Status open_url(std::string_view url);  // the shell's front has checked the link

}  // namespace durvo::shell::win32
