// The Windows shell's tray: the notification-area icon on the hidden tray window, its popup menu
// (built afresh each time it opens), the icon's callbacks, and the balloons that carry
// notifications and the update toast. Explorer's "TaskbarCreated" adds the icon again.

#include "shell/win32/win32_shell_impl.h"

#include <algorithm>

#include "core/text.h"
#include "os/windows/wide.h"

namespace durvo::shell::win32 {

namespace {

constexpr int kIconSide = 256;  // the context's default icon

class Win32MenuItem final : public MenuItem {
 public:
  Win32MenuItem(std::string id, std::string text, bool enabled)
      : text(std::move(text)), enabled(enabled), id_(std::move(id)) {}
  const std::string& id() const override { return id_; }

  // Read and written on the UI thread only.
  std::string text;
  bool enabled;

 private:
  std::string id_;
};

template <std::size_t N>
void copy_field(wchar_t (&field)[N], std::string_view utf8) {
  std::u16string fitted = fit_utf16(text::utf8_to_utf16_lossy(utf8), N);
  std::copy(fitted.begin(), fitted.end(), field);
  field[fitted.size()] = L'\0';
}

}  // namespace

std::u16string fit_utf16(std::u16string_view text, std::size_t capacity) {
  if (capacity == 0) return {};
  if (text.size() < capacity) return std::u16string(text);
  std::size_t n = capacity - 1;
  // Cutting between a high and a low surrogate would leave half a character.
  if (n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
  return std::u16string(text.substr(0, n));
}

Result<std::shared_ptr<MenuItem>> Win32Shell::create_menu_item(std::string id, std::string text, bool enabled) {
  return std::shared_ptr<MenuItem>(std::make_shared<Win32MenuItem>(std::move(id), std::move(text), enabled));
}

Status Win32Shell::build_tray_icon(TrayConfig config) {
  if (!on_ui_thread()) {
    return call_on_ui([this, c = std::move(config)]() mutable { return build_tray_icon(std::move(c)); });
  }
  remove_tray_icon();  // a second build replaces the first
  destroy_icon();
  tray_ = std::move(config);
  make_icon();
  if (add_tray_icon()) return {};
  // Early at login the taskbar may not be there yet: "TaskbarCreated" adds the icon later.
  if (!FindWindowW(L"Shell_TrayWnd", nullptr)) return {};
  tray_.reset();
  destroy_icon();
  return make_error("durvo Vorle could not add its icon to the notification area.");
}

Status Win32Shell::set_menu_item_text(MenuItem& item, std::string text) {
  auto* mine = dynamic_cast<Win32MenuItem*>(&item);
  if (!mine) return make_error("The menu item does not belong to this shell.");
  // The menu is built afresh each time it opens, so the stored text is all there is to change.
  if (on_ui_thread()) {
    mine->text = std::move(text);
    return {};
  }
  return call_on_ui([mine, t = std::move(text)]() mutable {
    mine->text = std::move(t);
    return Status{};
  });
}

HMENU Win32Shell::build_menu(std::vector<std::string>& ids) const {
  ids.clear();
  if (!tray_) return nullptr;
  HMENU menu = CreatePopupMenu();
  if (!menu) return nullptr;
  for (const auto& entry : tray_->menu) {
    if (!entry.item) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      continue;
    }
    auto* item = dynamic_cast<const Win32MenuItem*>(entry.item.get());
    if (!item) continue;
    ids.push_back(item->id());
    UINT flags = MF_STRING | (item->enabled ? MF_ENABLED : MF_GRAYED);
    AppendMenuW(menu, flags, ids.size(), os::widen(item->text).c_str());
  }
  return menu;
}

void Win32Shell::menu_command(UINT command, const std::vector<std::string>& ids) {
  if (command == 0 || command > ids.size() || !tray_ || !tray_->on_menu_event) return;
  auto on_menu_event = tray_->on_menu_event;  // the hook may rebuild the tray
  on_menu_event(ids[command - 1]);
}

NOTIFYICONDATAW Win32Shell::icon_data() const {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = tray_hwnd_;
  nid.uID = kTrayId;
  return nid;
}

void Win32Shell::make_icon() {
  if (tray_ && tray_->use_default_icon && config_.context) {
    auto rgba = config_.context->default_icon_rgba();
    if (rgba.size() == std::size_t{kIconSide} * kIconSide * 4) {
      int side = GetSystemMetrics(SM_CXSMICON);
      icon_ = icon_from_rgba(rgba, kIconSide, kIconSide, side > 0 ? side : 16);
      icon_owned_ = icon_ != nullptr;
    }
  }
  if (!icon_) icon_ = LoadIconW(nullptr, IDI_APPLICATION);
}

void Win32Shell::destroy_icon() {
  if (icon_ && icon_owned_) DestroyIcon(icon_);
  icon_ = nullptr;
  icon_owned_ = false;
}

bool Win32Shell::add_tray_icon() {
  if (!tray_) return false;
  NOTIFYICONDATAW nid = icon_data();
  nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  nid.uCallbackMessage = kMsgTray;
  nid.hIcon = icon_;
  copy_field(nid.szTip, tray_->tooltip);
  if (!Shell_NotifyIconW(NIM_ADD, &nid)) return false;
  nid.uVersion = NOTIFYICON_VERSION_4;
  version4_ = Shell_NotifyIconW(NIM_SETVERSION, &nid) != FALSE;
  tray_added_ = true;
  return true;
}

void Win32Shell::remove_tray_icon() {
  if (!tray_added_.exchange(false)) return;
  NOTIFYICONDATAW nid = icon_data();
  Shell_NotifyIconW(NIM_DELETE, &nid);
}

Status Win32Shell::show_balloon(std::string_view title, std::string_view body, std::function<void()> on_click) {
  if (!tray_added_.load()) return make_error("There is no tray icon to show the notification on.");
  NOTIFYICONDATAW nid = icon_data();
  nid.uFlags = NIF_INFO;
  nid.dwInfoFlags = NIIF_INFO;
  copy_field(nid.szInfoTitle, title);
  copy_field(nid.szInfo, body);
  {
    std::lock_guard lock(balloon_mu_);
    on_balloon_click_ = std::move(on_click);
  }
  if (!Shell_NotifyIconW(NIM_MODIFY, &nid)) return make_error("The notification could not be shown.");
  return {};
}

void Win32Shell::icon_event(TrayIconEvent::Kind kind, TrayIconEvent::Button button, TrayIconEvent::State state) {
  if (!tray_ || !tray_->on_icon_event) return;
  auto on_icon_event = tray_->on_icon_event;
  on_icon_event(TrayIconEvent{kind, button, state});
}

void Win32Shell::open_menu(POINT at) {
  std::vector<std::string> ids;
  HMENU menu = build_menu(ids);
  if (!menu) return;
  // Without the foreground the menu would not close when the user clicks elsewhere.
  SetForegroundWindow(tray_hwnd_);
  UINT flags = TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON |
               (GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN);
  UINT command = static_cast<UINT>(TrackPopupMenu(menu, flags, at.x, at.y, 0, tray_hwnd_, nullptr));
  PostMessageW(tray_hwnd_, WM_NULL, 0, 0);  // lets the menu close properly on the next click
  DestroyMenu(menu);
  menu_command(command, ids);
}

void Win32Shell::balloon_clicked() {
  std::function<void()> on_click;
  {
    std::lock_guard lock(balloon_mu_);
    on_click = std::move(on_balloon_click_);
    on_balloon_click_ = nullptr;
  }
  if (on_click) on_click();
}

LRESULT Win32Shell::tray_callback(WPARAM wparam, LPARAM lparam) {
  if (!setup_done_ || !tray_) return 0;  // nothing reaches the hooks before set-up is over
  using K = TrayIconEvent::Kind;
  using B = TrayIconEvent::Button;
  using S = TrayIconEvent::State;
  // Version 4 puts the event in the low word and the anchor point in wparam; older versions the
  // mouse message alone.
  const UINT event = version4_ ? LOWORD(lparam) : static_cast<UINT>(lparam);
  POINT anchor{};
  if (version4_) {
    anchor = {static_cast<short>(LOWORD(wparam)), static_cast<short>(HIWORD(wparam))};
  } else {
    GetCursorPos(&anchor);
  }
  // Version 4 follows WM_LBUTTONUP with NIN_SELECT: one left release, reported once.
  const bool after_left_up = last_was_left_up_;
  last_was_left_up_ = event == WM_LBUTTONUP;
  switch (event) {
    case WM_LBUTTONDOWN: icon_event(K::Click, B::Left, S::Down); break;
    case WM_LBUTTONUP: left_release(anchor); break;
    case NIN_SELECT:
    case NIN_KEYSELECT:
      if (!after_left_up) left_release(anchor);
      break;
    case WM_LBUTTONDBLCLK: icon_event(K::DoubleClick, B::Left, S::Down); break;
    case WM_RBUTTONDOWN: icon_event(K::Click, B::Right, S::Down); break;
    case WM_RBUTTONUP:
      icon_event(K::Click, B::Right, S::Up);
      if (!version4_) open_menu(anchor);
      break;
    case WM_CONTEXTMENU:
      if (version4_) open_menu(anchor);
      break;
    case WM_MBUTTONDOWN: icon_event(K::Click, B::Middle, S::Down); break;
    case WM_MBUTTONUP: icon_event(K::Click, B::Middle, S::Up); break;
    case NIN_BALLOONUSERCLICK: balloon_clicked(); break;
    default: break;
  }
  return 0;
}

void Win32Shell::left_release(POINT anchor) {
  icon_event(TrayIconEvent::Kind::Click, TrayIconEvent::Button::Left, TrayIconEvent::State::Up);
  if (tray_ && tray_->menu_on_left_click) open_menu(anchor);
}

LRESULT CALLBACK Win32Shell::tray_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  Win32Shell* self = from(hwnd, msg, lparam);
  if (self) {
    if (msg == kMsgTray) return self->tray_callback(wparam, lparam);
    if (msg == self->taskbar_created_ && self->taskbar_created_ != 0) {
      // Explorer restarted (or came up after us): the icon has to be added again.
      self->tray_added_ = false;
      self->add_tray_icon();
      return 0;
    }
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

}  // namespace durvo::shell::win32
