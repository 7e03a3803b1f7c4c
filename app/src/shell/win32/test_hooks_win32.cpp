// The Windows shell's test hooks (test_hooks_win32.h): they drive the shell's inner steps as the
// system would, and read back what only the native objects know.

#include "shell/win32/test_hooks_win32.h"

#include <shlobj.h>

#include <cstring>

#include "os/windows/wide.h"
#include "shell/win32/com_object.h"
#include "shell/win32/win32_shell_impl.h"

namespace durvo::shell::win32::testing {

namespace {
// Returns null for a Shell that is not the Windows implementation, so each hook then does nothing
// or returns empty or false.
Win32Shell* win32(Shell& shell) { return dynamic_cast<Win32Shell*>(&shell); }
}  // namespace

// Lays out the parameters for the version the tray negotiated. Under version 4, lparam holds the
// event in its low word and the icon id in its high word, and wparam holds an anchor point of
// (10,10). Otherwise the id goes in wparam and the event in lparam. SendMessageW runs
// tray_callback before this returns.
void deliver_tray_message(Shell& shell, TrayMessage message) {
  Win32Shell* s = win32(shell);
  if (!s) return;
  UINT event = 0;
  switch (message) {
    case TrayMessage::LeftDown: event = WM_LBUTTONDOWN; break;
    case TrayMessage::LeftUp: event = WM_LBUTTONUP; break;
    case TrayMessage::Select: event = NIN_SELECT; break;
    case TrayMessage::RightDown: event = WM_RBUTTONDOWN; break;
    case TrayMessage::RightUp: event = WM_RBUTTONUP; break;
    case TrayMessage::ContextMenu: event = WM_CONTEXTMENU; break;
    case TrayMessage::LeftDoubleClick: event = WM_LBUTTONDBLCLK; break;
    case TrayMessage::BalloonClick: event = NIN_BALLOONUSERCLICK; break;
  }
  if (s->tray_version_4()) {
    SendMessageW(s->tray_window(), kMsgTray, MAKEWPARAM(10, 10), MAKELPARAM(event, kTrayId));
  } else {
    SendMessageW(s->tray_window(), kMsgTray, kTrayId, event);
  }
}

// Builds the menu exactly as opening it would, reads each item back, then destroys it; the id list
// is not used. Items whose info cannot be read are left out of the result.
std::vector<MenuLine> tray_menu(Shell& shell) {
  std::vector<MenuLine> lines;
  Win32Shell* s = win32(shell);
  if (!s) return lines;
  std::vector<std::string> ids;
  HMENU menu = s->build_menu(ids);
  if (!menu) return lines;
  int count = GetMenuItemCount(menu);
  for (int i = 0; i < count; ++i) {
    wchar_t text[256] = {};
    MENUITEMINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_STRING;
    info.dwTypeData = text;
    info.cch = 255;
    if (!GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &info)) continue;
    MenuLine line;
    line.separator = (info.fType & MFT_SEPARATOR) != 0;
    line.enabled = (info.fState & MFS_DISABLED) == 0;
    if (!line.separator) line.text = os::narrow(text);
    lines.push_back(std::move(line));
  }
  DestroyMenu(menu);
  return lines;
}

// The keys are posted before the menu opens, and the modal loop of TrackPopupMenu reads them as
// its first input: Down moves one item, then Enter chooses or Escape dismisses. The callback sent
// is the one that opens the menu for the negotiated tray version. This returns only after the menu
// has closed and any command has run.
void open_menu_and_press(Shell& shell, int down_presses) {
  Win32Shell* s = win32(shell);
  if (!s) return;
  // Keys already queued when the menu opens are the menu's first input.
  HWND target = s->tray_window();
  for (int i = 0; i < down_presses; ++i) PostMessageW(target, WM_KEYDOWN, VK_DOWN, 0);
  PostMessageW(target, WM_KEYDOWN, down_presses < 0 ? VK_ESCAPE : VK_RETURN, 0);
  deliver_tray_message(shell, s->tray_version_4() ? TrayMessage::ContextMenu : TrayMessage::RightUp);
}

namespace {

// A drag's data as Explorer offers it: CF_HDROP with wide paths; without paths no CF_HDROP at all
// (text dragged from another program).
class FileDragData final : public ComObject<IDataObject> {
 public:
  // Builds a DROPFILES block: the header, then each path with its terminator, then one extra
  // terminator. For example, "a" and "bc" give a\0bc\0\0, six wide characters or 12 bytes after
  // the header. With no paths, global_ stays null and no format is offered.
  explicit FileDragData(const std::vector<std::wstring>& paths) {
    if (paths.empty()) return;
    std::wstring list;
    for (const auto& p : paths) list += p + L'\0';
    list += L'\0';
    const SIZE_T bytes = sizeof(DROPFILES) + list.size() * sizeof(wchar_t);
    global_ = GlobalAlloc(GHND, bytes);
    if (auto* drop = static_cast<DROPFILES*>(GlobalLock(global_))) {
      drop->pFiles = sizeof(DROPFILES);
      drop->fWide = TRUE;
      std::memcpy(reinterpret_cast<char*>(drop) + sizeof(DROPFILES), list.data(), list.size() * sizeof(wchar_t));
      GlobalUnlock(global_);
    }
  }
  ~FileDragData() override {
    if (global_) GlobalFree(global_);
  }
  // Each call hands out a fresh copy, because a null pUnkForRelease leaves freeing the medium to
  // the receiver.
  HRESULT STDMETHODCALLTYPE GetData(FORMATETC* format, STGMEDIUM* medium) override {
    if (!global_ || format->cfFormat != CF_HDROP || !(format->tymed & TYMED_HGLOBAL)) return DV_E_FORMATETC;
    const SIZE_T bytes = GlobalSize(global_);
    HGLOBAL copy = GlobalAlloc(GHND, bytes);
    void* to = GlobalLock(copy);
    void* from = GlobalLock(global_);
    std::memcpy(to, from, bytes);
    GlobalUnlock(global_);
    GlobalUnlock(copy);
    medium->tymed = TYMED_HGLOBAL;
    medium->hGlobal = copy;
    medium->pUnkForRelease = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
  // Checks only the clipboard format, not the storage medium.
  HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC* format) override {
    return global_ && format->cfFormat == CF_HDROP ? S_OK : DV_E_FORMATETC;
  }
  HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC*, FORMATETC* out) override {
    out->ptd = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD, IEnumFORMATETC**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override { return OLE_E_ADVISENOTSUPPORTED; }
  HRESULT STDMETHODCALLTYPE DUnadvise(DWORD) override { return OLE_E_ADVISENOTSUPPORTED; }
  HRESULT STDMETHODCALLTYPE EnumDAdvise(IEnumSTATDATA**) override { return OLE_E_ADVISENOTSUPPORTED; }

 private:
  HGLOBAL global_ = nullptr;
};

}  // namespace

// Converts each UTF-8 path to UTF-16 and passes the list on.
bool drag_files(Shell& shell, DragStep step, const std::vector<std::string>& paths, int x, int y) {
  std::vector<std::wstring> wide;
  for (const auto& p : paths) wide.push_back(os::widen(p));
  return drag_wide_files(shell, step, wide, x, y);
}

// Calls the target's OLE methods directly, with the client point converted to screen coordinates.
// Move, copy and link are offered, and the step counts as taken only when the target narrows the
// effect to copy. Over and Leave pass no data object. The data object is released once the step
// returns.
bool drag_wide_files(Shell& shell, DragStep step, const std::vector<std::wstring>& paths, int x, int y) {
  Win32Shell* s = win32(shell);
  MainWindow* window = s ? s->main_window() : nullptr;
  DropTarget* target = window ? window->drop_target() : nullptr;
  if (!target) return false;
  POINT at{x, y};
  ClientToScreen(window->hwnd(), &at);
  const POINTL screen{at.x, at.y};
  DWORD effect = DROPEFFECT_COPY | DROPEFFECT_MOVE | DROPEFFECT_LINK;
  auto* data = new FileDragData(paths);
  switch (step) {
    case DragStep::Enter: target->DragEnter(data, MK_LBUTTON, screen, &effect); break;
    case DragStep::Over: target->DragOver(MK_LBUTTON, screen, &effect); break;
    case DragStep::Leave: target->DragLeave(); break;
    case DragStep::Drop: target->Drop(data, 0, screen, &effect); break;
  }
  data->Release();
  return step == DragStep::Leave || effect == DROPEFFECT_COPY;
}

// RegisterDragDrop serves as the probe here: DRAGDROP_E_ALREADYREGISTERED shows that a window
// already has a target. EnumChildWindows visits every descendant, and the capturing lambda reaches
// the plain callback through the LPARAM.
bool drop_target_registered(Shell& shell) {
  Win32Shell* s = win32(shell);
  MainWindow* window = s ? s->main_window() : nullptr;
  if (!window || !window->drop_target()) return false;
  // Registering again fails on every window that already has a target: the window and the
  // runtime's windows inside it.
  bool all = true;
  auto check = [&](HWND w) { all = all && RegisterDragDrop(w, window->drop_target()) == DRAGDROP_E_ALREADYREGISTERED; };
  check(window->hwnd());
  EnumChildWindows(window->hwnd(), [](HWND child, LPARAM f) {
    (*reinterpret_cast<decltype(check)*>(f))(child);
    return TRUE;
  }, reinterpret_cast<LPARAM>(&check));
  return all;
}

bool tray_icon_added(Shell& shell) {
  Win32Shell* s = win32(shell);
  return s && s->tray_added();
}

// Uses the small-icon size that make_icon uses, or 16 when the metric gives none. The colour
// bitmap is read back as top-down 32-bit BGRA and bytes 0 and 2 are swapped to get RGBA. Only a
// read of all side rows fills out; otherwise size stays 0. GetIconInfo's bitmaps belong to the
// caller and are deleted here.
IconPixels icon_round_trip(std::span<const std::uint8_t> rgba, int width, int height) {
  IconPixels out;
  int side = GetSystemMetrics(SM_CXSMICON);
  if (side <= 0) side = 16;
  HICON icon = icon_from_rgba(rgba, width, height, side);
  if (!icon) return out;
  ICONINFO info{};
  if (GetIconInfo(icon, &info)) {
    BITMAPINFO bmi{};
    bmi.bmiHeader.biSize = sizeof bmi.bmiHeader;
    bmi.bmiHeader.biWidth = side;
    bmi.bmiHeader.biHeight = -side;
    bmi.bmiHeader.biPlanes = 1;
    bmi.bmiHeader.biBitCount = 32;
    bmi.bmiHeader.biCompression = BI_RGB;
    std::vector<std::uint8_t> bgra(static_cast<std::size_t>(side) * side * 4);
    HDC dc = GetDC(nullptr);
    int rows = GetDIBits(dc, info.hbmColor, 0, side, bgra.data(), &bmi, DIB_RGB_COLORS);
    ReleaseDC(nullptr, dc);
    if (rows == side) {
      out.size = side;
      out.rgba.resize(bgra.size());
      for (std::size_t i = 0; i < bgra.size(); i += 4) {
        out.rgba[i] = bgra[i + 2];
        out.rgba[i + 1] = bgra[i + 1];
        out.rgba[i + 2] = bgra[i];
        out.rgba[i + 3] = bgra[i + 3];
      }
    }
    if (info.hbmColor) DeleteObject(info.hbmColor);
    if (info.hbmMask) DeleteObject(info.hbmMask);
  }
  DestroyIcon(icon);
  return out;
}

}  // namespace durvo::shell::win32::testing
