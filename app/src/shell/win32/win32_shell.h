#pragma once
// The Win32 shell's own entry points beside build_platform_shell: building under a chosen instance
// name, and the few inner steps tests drive directly. No platform header here, so tests can
// include it.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/platform.h"
#include "shell/win32/webview2_runtime.h"

namespace durvo::shell::win32 {

// The program's instance name: the single-instance mutex is "Local\\<name>" and the running copy's
// message-only window has the class "<name>.instance".
inline constexpr std::string_view kInstanceName = "app.durvo.vorle";

// How the shell finds the runtime for its window. The program's own: find_webview2_runtime with the
// system's registry and path trust and this process's elevation and environment.
using RuntimeFinder = std::function<Result<WebView2Runtime>()>;
RuntimeFinder system_runtime_finder();

// build_platform_shell under another instance name (tests use their own, so that they never meet a
// running copy of the program or another test run) and, for tests, another runtime finder.
Result<BuiltShell> build_shell(ShellConfig config, std::string_view instance_name,
                               RuntimeFinder find_runtime = system_runtime_finder());

// Fits text into a fixed UTF-16 field of `capacity` units, its terminating NUL included, without
// splitting a surrogate pair.
std::u16string fit_utf16(std::u16string_view text, std::size_t capacity);

namespace testing {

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

}  // namespace testing

}  // namespace durvo::shell::win32
