/*
 * Hosts the page in a top-level window whose caption is removed. proc finds the MainWindow stored
 * in the window's user data and hands it each message; handle turns the caption into client area,
 * maps the cursor to resize edges through hit_test, and keeps the web view sized, moved and
 * focused with the window. create registers the class, creates, sizes and centres the window, then
 * builds the view and an optional drop target before navigating, and destroy takes these down in
 * reverse order before the HWND goes. When the view cannot be recovered, the window paints the
 * stored problem text where the page was.
 */
#include "shell/win32/main_window_win32.h"

#include <windowsx.h>

#include <utility>

#include "os/windows/wide.h"

namespace durvo::shell::win32 {

namespace {

// Private message that window_action posts so that start_drag runs later from this window's own
// message loop; values from WM_APP upward are left to applications.
constexpr UINT kMsgStartDrag = WM_APP + 20;

Error window_closed() { return make_error("The window has been closed."); }

// Converts the shared hit_test result to a WM_NCHITTEST code; Client, and anything unlisted, gives
// HTCLIENT so the page receives the mouse.
LRESULT hit_code(Hit hit) {
  switch (hit) {
    case Hit::Top: return HTTOP;
    case Hit::TopLeft: return HTTOPLEFT;
    case Hit::TopRight: return HTTOPRIGHT;
    case Hit::Left: return HTLEFT;
    case Hit::Right: return HTRIGHT;
    case Hit::Bottom: return HTBOTTOM;
    case Hit::BottomLeft: return HTBOTTOMLEFT;
    case Hit::BottomRight: return HTBOTTOMRIGHT;
    case Hit::Client: break;
  }
  return HTCLIENT;
}

// Field-by-field conversions between the Win32 RECT and the geometry module's Rect, both in left,
// top, right, bottom order.
Rect rect_of(const RECT& r) { return {r.left, r.top, r.right, r.bottom}; }
RECT rect_of(const Rect& r) { return {r.left, r.top, r.right, r.bottom}; }

}  // namespace

MainWindow::MainWindow(const WindowConfig& config, Callbacks callbacks)
    : config_(config), callbacks_(std::move(callbacks)) {}

// A class that is already registered under the same name is accepted, so a second call does not
// fail at registration. The MainWindow pointer goes in as the creation parameter so that proc can
// attach it at WM_NCCREATE, before CreateWindowExW returns.
Result<std::unique_ptr<MainWindow>> MainWindow::create(const Context& context, const std::wstring& class_name,
                                                       const WebView2Runtime& runtime,
                                                       const std::filesystem::path& user_data, PageSource pages,
                                                       Callbacks callbacks) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &MainWindow::proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = class_name.c_str();
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
  wc.hIcon = LoadIconW(wc.hInstance, MAKEINTRESOURCEW(1));  // the executable's icon, when it has one
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    return make_error("durvo Vorle could not register its window class.");

  std::unique_ptr<MainWindow> window(new MainWindow(context.window, std::move(callbacks)));
  DWORD style = WS_OVERLAPPEDWINDOW;
  // A fixed-size window loses its thick frame and maximize box, and hit_test is likewise told to
  // report no edges when config_.resizable is false.
  if (!context.window.resizable) style &= ~(WS_THICKFRAME | WS_MAXIMIZEBOX);
  HWND hwnd = CreateWindowExW(WS_EX_APPWINDOW, class_name.c_str(), os::widen(context.window.title).c_str(), style,
                              CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                              wc.hInstance, window.get());
  if (!hwnd) return make_error("durvo Vorle could not create its window.");

  // The size is in logical pixels: scale it for the monitor the window opens on, then centre it.
  const Size size = window_size_for({context.window.width, context.window.height}, window->dpi(), window->frame());
  // The point (0,0) lies on the primary monitor. If GetMonitorInfoW fails, the area falls back to
  // a rectangle of the window's own size at the origin.
  HMONITOR monitor = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  MONITORINFO info{};
  info.cbSize = sizeof info;
  Rect area{0, 0, size.width, size.height};
  if (GetMonitorInfoW(monitor, &info)) area = rect_of(info.rcWork);
  const Rect placed = centred_in(area, size);
  // SWP_FRAMECHANGED: the frame is recomputed without the caption.
  SetWindowPos(hwnd, nullptr, placed.left, placed.top, size.width, size.height,
               SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);

  // The view is created after the window has its final size. On failure destroy removes the HWND
  // before the unique_ptr frees the object, and the view's error is returned.
  auto web = WebViewHost::create(hwnd, runtime, user_data, std::move(pages), window->callbacks_.web);
  if (!web) {
    window->destroy();
    return web.error_info();
  }
  window->web_ = std::move(*web);
  if (context.window.drag_drop && window->callbacks_.on_drag_event) {
    // The reference that comes with this new object is the one destroy releases after revoking it.
    window->drops_ = new DropTarget(hwnd, window->callbacks_.on_drag_event);
    window->drops_->register_on(hwnd);  // after the view: its windows are there now
  }
  // Navigation starts last, once the view and the drop target are in place; the window stays
  // hidden until show, because it was created without WS_VISIBLE.
  window->web_->navigate(context.window.start_page);
  return window;
}

MainWindow::~MainWindow() { destroy(); }

// hwnd_ is cleared first, so a repeated call, including the one from the destructor, returns at
// once.
void MainWindow::destroy() {
  if (!hwnd_) return;
  HWND hwnd = std::exchange(hwnd_, nullptr);
  if (drops_) {
    drops_->revoke();
    std::exchange(drops_, nullptr)->Release();
  }
  web_.reset();  // closes the view before its window goes
  // Detaching the pointer before DestroyWindow means that messages sent during destruction reach
  // DefWindowProcW instead of this half-torn-down object.
  SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
  DestroyWindow(hwnd);
}

// Falls back to 96, the 100% scale, when there is no window or GetDpiForWindow returns 0.
int MainWindow::dpi() const {
  UINT d = hwnd_ ? GetDpiForWindow(hwnd_) : 0;
  return d ? static_cast<int>(d) : 96;
}

// Resize border thickness at the window's DPI: the size frame plus the padded border, with the
// first value taken from the horizontal metrics and the second from the vertical ones.
Frame MainWindow::frame() const {
  const UINT d = static_cast<UINT>(dpi());
  const int padding = GetSystemMetricsForDpi(SM_CXPADDEDBORDER, d);
  return {GetSystemMetricsForDpi(SM_CXSIZEFRAME, d) + padding, GetSystemMetricsForDpi(SM_CYSIZEFRAME, d) + padding};
}

// Each Status call checks hwnd_ because destroy may already have run, and in that case it returns
// window_closed.
Status MainWindow::show() {
  if (!hwnd_) return window_closed();
  ShowWindow(hwnd_, SW_SHOW);
  if (web_) web_->focus();  // the page takes keys without a click first
  return {};
}

Status MainWindow::hide() {
  if (!hwnd_) return window_closed();
  ShowWindow(hwnd_, SW_HIDE);
  return {};
}

// Acts only on a minimized window, so a maximized one keeps its state.
Status MainWindow::unminimize() {
  if (!hwnd_) return window_closed();
  if (IsIconic(hwnd_)) ShowWindow(hwnd_, SW_RESTORE);
  return {};
}

Status MainWindow::focus() {
  if (!hwnd_) return window_closed();
  SetForegroundWindow(hwnd_);
  if (web_) web_->focus();
  return {};
}

Result<void*> MainWindow::native_handle() {
  if (!hwnd_) return window_closed();
  return static_cast<void*>(hwnd_);
}

// Action strings that are not listed are ignored. "close" goes through on_close_request, the same
// path as the system's close.
void MainWindow::window_action(std::string_view action) {
  if (!hwnd_) return;
  if (action == "minimize") {
    ShowWindow(hwnd_, SW_MINIMIZE);
  } else if (action == "toggleMaximize") {
    ShowWindow(hwnd_, IsZoomed(hwnd_) ? SW_RESTORE : SW_MAXIMIZE);
  } else if (action == "close") {
    if (callbacks_.on_close_request) callbacks_.on_close_request();
  } else if (action == "startDragging") {
    // The page asks after the press reached it; a released button starts nothing. The move loop
    // starts once the runtime's callback has returned.
    if (GetAsyncKeyState(VK_LBUTTON) & 0x8000) PostMessageW(hwnd_, kMsgStartDrag, 0, 0);
  }
}

// Once problem_ is set, later requests return at once and the window keeps showing the text. If
// recovery fails, InvalidateRect with erase makes WM_PAINT draw the problem. If it succeeds, the
// drop target is registered again on the new view's windows, and the view takes focus only when
// this window is visible and in the foreground.
void MainWindow::recover_view() {
  if (!web_ || !problem_.empty()) return;
  if (auto recovered = web_->recover(); !recovered) {
    problem_ = recovered.error();
    InvalidateRect(hwnd_, nullptr, TRUE);
    return;
  }
  if (drops_) {
    drops_->revoke();
    drops_->register_on(hwnd_);  // the new view's windows, in place of the runtime's own target
  }
  if (IsWindowVisible(hwnd_) && GetForegroundWindow() == hwnd_) web_->focus();
}

// The explanation, drawn where the page was.
void MainWindow::paint_problem() {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd_, &ps);
  RECT client{};
  GetClientRect(hwnd_, &client);
  FillRect(dc, &client, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
  // The 32-pixel margin is logical; for example, at 144 DPI MulDiv(32, 144, 96) gives 48.
  const int margin = MulDiv(32, dpi(), 96);
  InflateRect(&client, -margin, -margin);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, RGB(235, 235, 235));
  HGDIOBJ old = SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
  const std::wstring text = os::widen(problem_);
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &client, DT_WORDBREAK | DT_NOPREFIX);
  SelectObject(dc, old);
  EndPaint(hwnd_, &ps);
}

// Runs the same hit_test as WM_NCHITTEST, on the cursor position relative to the window. A press
// on the top edge or top corners becomes a resize from there; anything else becomes HTCAPTION, so
// the system's move loop drags the window.
void MainWindow::start_drag() {
  POINT cursor{};
  RECT window{};
  if (!GetCursorPos(&cursor) || !GetWindowRect(hwnd_, &window)) return;
  // The title bar reaches the window's top edge: a press there resizes, as a native frame would.
  const int border = frame().bottom;
  const Hit hit = hit_test({cursor.x - window.left, cursor.y - window.top},
                           {window.right - window.left, window.bottom - window.top}, border, 2 * border,
                           IsZoomed(hwnd_) != FALSE || !config_.resizable);
  const WPARAM code = hit == Hit::Top || hit == Hit::TopLeft || hit == Hit::TopRight ? hit_code(hit) : HTCAPTION;
  // The view holds the mouse capture after the press. Releasing it lets the system's modal move or
  // size loop, entered inside this SendMessageW, take the mouse until the button goes up.
  ReleaseCapture();
  SendMessageW(hwnd_, WM_NCLBUTTONDOWN, code, MAKELPARAM(cursor.x, cursor.y));
}

// Messages that arrive before WM_NCCREATE, such as the first WM_GETMINMAXINFO, and messages after
// destroy clears the pointer find no self and go to DefWindowProcW.
LRESULT CALLBACK MainWindow::proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == WM_NCCREATE) {
    auto* self = static_cast<MainWindow*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    self->hwnd_ = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<MainWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!self) return DefWindowProcW(hwnd, msg, wparam, lparam);
  return self->handle(msg, wparam, lparam);
}

LRESULT MainWindow::handle(UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    // When wparam is TRUE, the proposed rectangle is replaced with client_area_for's result. This
    // removes the caption while the side borders stay for resizing.
    case WM_NCCALCSIZE:
      if (wparam) {
        auto* params = reinterpret_cast<NCCALCSIZE_PARAMS*>(lparam);
        params->rgrc[0] = rect_of(client_area_for(rect_of(params->rgrc[0]), frame(), IsZoomed(hwnd_) != FALSE));
        return 0;
      }
      break;
    // The default answer is taken first, so anything the system reports as non-client is kept.
    // Only points it calls client are tested for the top and edge zones. GET_X_LPARAM keeps
    // negative screen coordinates on monitors left of or above the primary one.
    case WM_NCHITTEST: {
      LRESULT hit = DefWindowProcW(hwnd_, msg, wparam, lparam);
      if (hit != HTCLIENT) return hit;
      RECT window{};
      GetWindowRect(hwnd_, &window);
      const int border = frame().bottom;
      const Hit ours = hit_test({GET_X_LPARAM(lparam) - window.left, GET_Y_LPARAM(lparam) - window.top},
                                {window.right - window.left, window.bottom - window.top}, border, 2 * border,
                                IsZoomed(hwnd_) != FALSE || !config_.resizable);
      return hit_code(ours);
    }
    // The configured minimum is in logical pixels and is converted to an outer window size at the
    // current DPI.
    case WM_GETMINMAXINFO: {
      auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
      const Size least = window_size_for({config_.min_width, config_.min_height}, dpi(), frame());
      info->ptMinTrackSize = {least.width, least.height};
      return 0;
    }
    // Taking the system's suggested rectangle keeps the logical size when the window moves between
    // monitors with different DPI; the resulting WM_SIZE resizes the view.
    case WM_DPICHANGED: {
      const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(hwnd_, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SIZE:
      if (web_) {
        RECT client{};
        GetClientRect(hwnd_, &client);
        web_->set_bounds(client);
      }
      break;
    case WM_MOVE:
      if (web_) web_->parent_moved();
      break;
    case WM_CLOSE:
      if (callbacks_.on_close_request) callbacks_.on_close_request();
      return 0;  // the close request decides; it destroys the window itself
    case kMsgStartDrag:
      start_drag();
      return 0;
    case kMsgRecoverView:
      recover_view();
      return 0;
    // Focus goes to the view only on activation while not minimized; a nonzero HIWORD means the
    // window is minimized.
    case WM_ACTIVATE:
      if (web_ && LOWORD(wparam) != WA_INACTIVE && !HIWORD(wparam)) web_->focus();
      break;
    case WM_SETFOCUS:
      if (web_) web_->focus();
      return 0;
    // While problem_ is set, painting draws the text; otherwise default handling paints the
    // class's black background.
    case WM_PAINT:
      if (!problem_.empty()) {
        paint_problem();
        return 0;
      }
      break;
    default:
      break;
  }
  return DefWindowProcW(hwnd_, msg, wparam, lparam);
}

}  // namespace durvo::shell::win32
