#pragma once
// Hooks into the Windows shell for its own tests: the tray's callbacks and menu, file drags onto
// the main window, and the tray icon's image. They live in a library that only the test build
// links, so the program ships without them. No platform header here, so tests can include it.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace durvo::shell::win32::testing {

// The notification-area callbacks, as the shell delivers them for the tray icon.
enum class TrayMessage {
  LeftDown, LeftUp, Select, RightDown, RightUp, ContextMenu, LeftDoubleClick, BalloonClick,
};

// Delivers one callback to the shell's tray window; call it on the UI thread.
void deliver_tray_message(Shell& shell, TrayMessage message);

// The tray menu as it would open now, read back from the native menu.
struct MenuLine {
  std::string text;      // empty for a separator
  bool separator = false;
  bool enabled = true;
};
std::vector<MenuLine> tray_menu(Shell& shell);
// Opens the tray menu as a right click does, with the keys Down `down_presses` times and then
// Enter already queued for it (a negative count: Escape, closing it without a choice).
void open_menu_and_press(Shell& shell, int down_presses);

// Plays one step of a file drag over the main window at (x, y) of its client area, as OLE
// delivers it; Enter and Drop carry `paths`. True when the window took the drag (Leave: always).
enum class DragStep { Enter, Over, Leave, Drop };
bool drag_files(Shell& shell, DragStep step, const std::vector<std::string>& paths, int x, int y);
// The same with the paths as UTF-16 units, which need not be valid text.
bool drag_wide_files(Shell& shell, DragStep step, const std::vector<std::wstring>& paths, int x, int y);
// Whether the window and the runtime's windows inside it all have the shell's drop target.
bool drop_target_registered(Shell& shell);

// Whether the tray icon is in the notification area.
bool tray_icon_added(Shell& shell);

// Builds the tray's icon from RGBA pixels as the tray does and reads the icon's pixels back as
// RGBA, with its side length; empty when no icon could be made.
struct IconPixels {
  int size = 0;
  std::vector<std::uint8_t> rgba;
};
IconPixels icon_round_trip(std::span<const std::uint8_t> rgba, int width, int height);

}  // namespace durvo::shell::win32::testing
