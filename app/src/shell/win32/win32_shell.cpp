// The Windows shell. A message-only window owns the event loop and is the address a later start of
// the program hands over to; a hidden top-level window carries the tray icon, its menu and its
// balloons, because message-only windows receive no broadcasts ("TaskbarCreated") and cannot take
// the foreground that a popup menu needs. The main window holds the page in WebView2; without a
// usable runtime there is none, and the program runs from its tray.

#include "shell/win32/win32_shell.h"

#include <windows.h>
#include <shellapi.h>
#include <ole2.h>
#include <shlobj.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "os/errors.h"
#include "os/path_trust.h"
#include "os/process.h"
#include "os/registry.h"
#include "os/windows/wide.h"
#include "shell/bridge.h"
#include "shell/login_item_registry.h"
#include "shell/store.h"
#include "shell/win32/com_object.h"
#include "shell/win32/main_window_win32.h"
#include "shell/win32/webview2_runtime.h"
#include "shell/win32/win32_parts.h"

namespace durvo::shell::win32 {

namespace {

constexpr UINT kMsgReady = WM_APP + 1;
constexpr UINT kMsgWake = WM_APP + 2;
constexpr UINT kMsgTray = WM_APP + 3;
constexpr UINT kTrayId = 1;
constexpr ULONG_PTR kHandOverTag = 0x44565231;  // "DVR1": a later start's arguments and folder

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

bool register_class(const std::wstring& name, WNDPROC proc) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = name.c_str();
  // A second shell in the same process (tests) finds the class already there.
  return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

// Window creation does not always set an error code (Wine without a display, for one).
Error window_error(std::string_view what) {
  int code = os::last_os_error();
  std::string text = "durvo Vorle could not create " + std::string(what) + ".";
  if (code != 0) text += " " + os::os_error_text(code);
  return Error{std::move(text), code};
}

std::wstring loop_class_name(std::string_view instance) { return os::widen(instance) + L".instance"; }
std::wstring tray_class_name(std::string_view instance) { return os::widen(instance) + L".tray"; }
std::wstring main_class_name(std::string_view instance) { return os::widen(instance) + L".main"; }

std::string hand_over_payload(const std::vector<std::string>& args, const std::string& cwd) {
  json::Writer w;
  w.begin_object().field("args", args).field("cwd", cwd).end_object();
  return w.take();
}

struct HandOver {
  std::vector<std::string> args;
  std::string cwd;
};

std::optional<HandOver> read_hand_over(std::string_view payload) {
  auto value = json::parse_strict(payload);
  if (!value) return std::nullopt;
  static constexpr json::FieldSpec fields[] = {{"args", true}, {"cwd", true}};
  HandOver out;
  auto set = [&](std::size_t i, const json::Value& v) -> Status {
    if (i == 0) {
      auto list = json::read_string_list(v);
      if (!list) return list.error_info();
      out.args = std::move(*list);
    } else {
      auto s = json::read_string(v);
      if (!s) return s.error_info();
      out.cwd = std::move(*s);
    }
    return {};
  };
  if (!json::read_record(*value, "struct HandOver", fields, set)) return std::nullopt;
  return out;
}

class Win32Shell final : public Shell {
 public:
  Win32Shell(ShellConfig config, HANDLE instance_mutex, std::string_view instance, RuntimeFinder find_runtime)
      : config_(std::move(config)),
        find_runtime_(std::move(find_runtime)),
        context_(config_.context ? *config_.context : Context{}),
        instance_(instance),
        mutex_(instance_mutex),
        ui_thread_(GetCurrentThreadId()) {
    // WebView2 wants a single-threaded apartment on its thread, and drops want OLE.
    ole_ = SUCCEEDED(OleInitialize(nullptr));
    registry_ = os::make_system_registry();
    std::string command;
    if (auto exe = os::current_exe_path()) command = login_command_line(*exe, config_.login_args);
    login_ = std::make_unique<LoginItemRegistry>(*registry_, std::move(command));
  }

  Status create_windows(std::string_view instance) {
    const std::wstring loop_class = loop_class_name(instance);
    const std::wstring tray_class = tray_class_name(instance);
    if (!register_class(loop_class, &Win32Shell::loop_proc) ||
        !register_class(tray_class, &Win32Shell::tray_proc)) {
      return window_error("its window classes");
    }
    HINSTANCE module = GetModuleHandleW(nullptr);
    loop_hwnd_ = CreateWindowExW(0, loop_class.c_str(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, module, this);
    if (!loop_hwnd_) return window_error("its message window");
    tray_hwnd_ = CreateWindowExW(WS_EX_TOOLWINDOW, tray_class.c_str(), L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                 module, this);
    if (!tray_hwnd_) return window_error("its tray window");
    taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
    // An elevated copy still hears unelevated senders: a later start and Explorer's broadcast.
    ChangeWindowMessageFilterEx(loop_hwnd_, WM_COPYDATA, MSGFLT_ALLOW, nullptr);
    if (taskbar_created_) ChangeWindowMessageFilterEx(tray_hwnd_, taskbar_created_, MSGFLT_ALLOW, nullptr);
    return {};
  }

  ~Win32Shell() override {
    end_loop();
    window_.reset();
    remove_tray_icon();
    destroy_icon();
    if (tray_hwnd_) DestroyWindow(tray_hwnd_);
    if (loop_hwnd_) DestroyWindow(loop_hwnd_);
    // Only once the window is gone: a start that takes the mutex then never finds a stale window.
    if (mutex_) CloseHandle(mutex_);
    if (ole_) OleUninitialize();
  }

  // ---- event loop ----

  int run(Hooks hooks) override {
    hooks_ = std::move(hooks);
    // Before the ready event, so that set-up finds the window (or learns why there is none).
    create_main_window();
    PostMessageW(loop_hwnd_, kMsgReady, 0, 0);
    int code = 0;
    MSG msg;
    for (;;) {
      BOOL got = GetMessageW(&msg, nullptr, 0, 0);
      if (got == 0) {
        code = static_cast<int>(msg.wParam);
        break;
      }
      if (got == -1) {
        code = 1;
        break;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
      if (setup_failed_) {
        code = 1;
        break;
      }
    }
    if (setup_failed_) {
      // exit_app may have been called during the failed set-up: its quit must not end a later loop.
      MSG quit;
      while (PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
      }
    }
    end_loop();
    return code;
  }

  void run_on_ui_thread(std::function<void()> work) override { post_work(std::move(work)); }

  void emit_event(std::string_view name, std::string payload_json) override {
    post_work([this, name = std::string(name), payload = std::move(payload_json)] {
      if (WebViewHost* web = window_ ? window_->web() : nullptr) web->emit(name, payload);
    });
  }

  void exit_app(int code) override {
    if (!on_ui_thread()) {
      post_work([this, code] { exit_app(code); });
      return;
    }
    if (exiting_) return;
    exiting_ = true;
    if (hooks_.on_run_event) {
      auto on_run_event = hooks_.on_run_event;
      on_run_event(RunEvent::ExitRequested);
      on_run_event(RunEvent::Exit);
    }
    PostQuitMessage(code);
  }

  Window* find_main_window() override { return window_ && window_->open() ? window_.get() : nullptr; }
  std::string main_window_problem() override {
    if (window_ && !window_->problem().empty()) return window_->problem();
    return window_problem_;
  }

  // ---- tray ----

  Result<std::shared_ptr<MenuItem>> create_menu_item(std::string id, std::string text, bool enabled) override {
    return std::shared_ptr<MenuItem>(std::make_shared<Win32MenuItem>(std::move(id), std::move(text), enabled));
  }

  Status build_tray_icon(TrayConfig config) override {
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

  Status set_menu_item_text(MenuItem& item, std::string text) override {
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

  // ---- notifications ----

  Status show_system_notification(std::string_view title, std::string_view body) override {
    return show_balloon(title, body, nullptr);
  }

  Status show_toast(std::string_view, std::string_view title, std::string_view text,
                    std::function<void()> on_activated) override {
    return show_balloon(title, text, std::move(on_activated));
  }

  // ---- system ----

  Result<std::vector<std::string>> pick_files_blocking() override { return hand_over_files(*this, pick_files()); }
  Result<std::optional<std::string>> pick_folder_blocking() override { return hand_over_folder(*this, pick_folder()); }
  Status open_allowed_url(std::string_view url) override { return open_url(url); }
  LoginItem& login_item() override { return *login_; }

  // ---- inner steps, also driven by tests ----

  HWND tray_window() const { return tray_hwnd_; }
  MainWindow* main_window() { return window_.get(); }
  bool tray_version_4() const { return version4_; }
  bool tray_added() const { return tray_added_.load(); }

  // The popup menu from the current entries; ids[command - 1] is the item each command stands for.
  HMENU build_menu(std::vector<std::string>& ids) const {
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

  void menu_command(UINT command, const std::vector<std::string>& ids) {
    if (command == 0 || command > ids.size() || !tray_ || !tray_->on_menu_event) return;
    auto on_menu_event = tray_->on_menu_event;  // the hook may rebuild the tray
    on_menu_event(ids[command - 1]);
  }

 private:
  bool on_ui_thread() const { return GetCurrentThreadId() == ui_thread_; }

  // Queues work for the UI thread; false once the loop has ended (the work is dropped).
  bool post_work(std::function<void()> work) {
    bool wake = false;
    {
      std::lock_guard lock(queue_mu_);
      if (loop_ended_) return false;
      wake = queue_.empty();  // one wake message stands for the whole queue
      queue_.push_back(std::move(work));
    }
    if (wake) PostMessageW(loop_hwnd_, kMsgWake, 0, 0);
    return true;
  }

  // Runs on the UI thread and waits. Work still queued when the loop ends is dropped with its
  // promise, so a waiting caller gets an error instead of waiting forever.
  template <class F>
  Status call_on_ui(F work) {
    auto done = std::make_shared<std::promise<Status>>();
    std::future<Status> result = done->get_future();
    bool posted = post_work([done, w = std::move(work)]() mutable { done->set_value(w()); });
    if (!posted) return make_error("The event loop has ended.");
    try {
      return result.get();
    } catch (const std::future_error&) {
      return make_error("The event loop ended before the change was made.");
    }
  }

  void drain() {
    while (!exiting_) {
      std::function<void()> work;
      {
        std::lock_guard lock(queue_mu_);
        if (queue_.empty()) return;
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      work();
    }
  }

  void end_loop() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(queue_mu_);
      loop_ended_ = true;
      dropped.swap(queue_);
    }
    // `dropped` is destroyed here, outside the lock: broken promises wake their callers.
  }

  void create_main_window() {
    if (window_ || !window_problem_.empty()) return;
    auto runtime = find_runtime_();
    if (!runtime) {
      window_problem_ = runtime.error();
      return;
    }
    auto base = app_data_folder();
    if (!base) {
      window_problem_ = "durvo Vorle could not find its data folder for the window.";
      return;
    }
    MainWindow::Callbacks callbacks;
    callbacks.on_close_request = [this] { close_requested(); };
    callbacks.on_drag_event = [this](const PageEvent& e) {
      if (WebViewHost* web = window_ ? window_->web() : nullptr) web->emit(e.name, e.payload_json);
    };
    callbacks.web.on_invoke = [this](std::uint64_t generation, std::uint64_t id, std::string name, std::string args) {
      // Before set-up is over (a warning box spins its own loop) calls wait like posted work.
      if (setup_done_)
        dispatch(generation, id, std::move(name), std::move(args));
      else
        post_work([this, generation, id, name = std::move(name), args = std::move(args)]() mutable {
          dispatch(generation, id, std::move(name), std::move(args));
        });
    };
    callbacks.web.on_window_action = [this](std::string_view action) {
      if (window_) window_->window_action(action);
    };
    auto made = MainWindow::create(context_, main_class_name(instance_), *runtime, *base / "webview",
                                   embedded_pages(context_.vendor_origin), std::move(callbacks));
    if (!made) {
      window_problem_ = made.error();
      return;
    }
    window_ = std::move(*made);
    if (context_.window.visible_at_start) (void)window_->show();
  }

  void close_requested() {
    if (!setup_done_) {
      post_work([this] { close_requested(); });
      return;
    }
    if (!window_ || !window_->open() || exiting_) return;
    WindowEvent event(WindowEvent::Kind::CloseRequested);
    if (hooks_.on_window_event) hooks_.on_window_event(*window_, event);
    if (event.kept_open()) return;
    window_->destroy();
    exit_app(0);  // it was the last window
  }

  void dispatch(std::uint64_t generation, std::uint64_t id, std::string name, std::string args_json) {
    dispatch_page_call(hooks_, std::move(name), std::move(args_json), [this, generation, id](bool ok, std::string text) {
      // Dropped once the loop has ended; the shell outlives every command (it ends the runtime first).
      post_work([this, generation, id, ok, text = std::move(text)] {
        if (WebViewHost* web = window_ ? window_->web() : nullptr) web->resolve(generation, id, ok, text);
      });
    });
  }

  void on_ready() {
    if (ready_seen_) return;
    ready_seen_ = true;
    if (hooks_.setup) {
      Status s = hooks_.setup();
      if (!s) {
        setup_failed_ = true;  // run() ends the loop as soon as this returns
        return;
      }
    }
    setup_done_ = true;
    if (hooks_.on_run_event) {
      auto on_run_event = hooks_.on_run_event;
      on_run_event(RunEvent::Ready);
    }
    drain();  // work posted while set-up ran waited for it
  }

  // ---- tray icon ----

  NOTIFYICONDATAW icon_data() const {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = tray_hwnd_;
    nid.uID = kTrayId;
    return nid;
  }

  void make_icon() {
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

  void destroy_icon() {
    if (icon_ && icon_owned_) DestroyIcon(icon_);
    icon_ = nullptr;
    icon_owned_ = false;
  }

  bool add_tray_icon() {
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

  void remove_tray_icon() {
    if (!tray_added_.exchange(false)) return;
    NOTIFYICONDATAW nid = icon_data();
    Shell_NotifyIconW(NIM_DELETE, &nid);
  }

  Status show_balloon(std::string_view title, std::string_view body, std::function<void()> on_click) {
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

  void icon_event(TrayIconEvent::Kind kind, TrayIconEvent::Button button, TrayIconEvent::State state) {
    if (!tray_ || !tray_->on_icon_event) return;
    auto on_icon_event = tray_->on_icon_event;
    on_icon_event(TrayIconEvent{kind, button, state});
  }

  void open_menu(POINT at) {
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

  void balloon_clicked() {
    std::function<void()> on_click;
    {
      std::lock_guard lock(balloon_mu_);
      on_click = std::move(on_balloon_click_);
      on_balloon_click_ = nullptr;
    }
    if (on_click) on_click();
  }

  LRESULT tray_callback(WPARAM wparam, LPARAM lparam) {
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

  void left_release(POINT anchor) {
    icon_event(TrayIconEvent::Kind::Click, TrayIconEvent::Button::Left, TrayIconEvent::State::Up);
    if (tray_ && tray_->menu_on_left_click) open_menu(anchor);
  }

  // ---- window procedures ----

  static Win32Shell* from(HWND hwnd, UINT msg, LPARAM lparam) {
    if (msg == WM_NCCREATE) {
      auto* self = static_cast<Win32Shell*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
      return self;
    }
    return reinterpret_cast<Win32Shell*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  }

  static LRESULT CALLBACK loop_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    Win32Shell* self = from(hwnd, msg, lparam);
    if (self) {
      switch (msg) {
        case kMsgReady: self->on_ready(); return 0;
        case kMsgWake:
          if (self->setup_done_) self->drain();
          return 0;
        case WM_COPYDATA: return self->received_copy(reinterpret_cast<const COPYDATASTRUCT*>(lparam));
        default: break;
      }
    }
    return DefWindowProcW(hwnd, msg, wparam, lparam);
  }

  static LRESULT CALLBACK tray_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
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

  // A later start's hand-over. The sender waits for this answer, so the callback runs later from
  // the queue, after set-up like all posted work.
  LRESULT received_copy(const COPYDATASTRUCT* copy) {
    if (!copy || copy->dwData != kHandOverTag || (copy->cbData && !copy->lpData)) return FALSE;
    auto hand_over = read_hand_over(std::string_view(static_cast<const char*>(copy->lpData), copy->cbData));
    if (!hand_over) return FALSE;
    post_work([this, h = std::move(*hand_over)]() mutable {
      if (config_.on_second_instance) config_.on_second_instance(std::move(h.args), std::move(h.cwd));
    });
    return TRUE;
  }

  ShellConfig config_;
  RuntimeFinder find_runtime_;
  Context context_;
  std::string instance_;
  HANDLE mutex_ = nullptr;
  DWORD ui_thread_ = 0;
  HWND loop_hwnd_ = nullptr;
  HWND tray_hwnd_ = nullptr;
  UINT taskbar_created_ = 0;

  // UI thread only.
  Hooks hooks_;
  bool ready_seen_ = false;
  bool setup_done_ = false;
  bool setup_failed_ = false;
  bool exiting_ = false;
  std::optional<TrayConfig> tray_;
  HICON icon_ = nullptr;
  bool icon_owned_ = false;
  bool version4_ = false;
  bool last_was_left_up_ = false;

  std::atomic<bool> tray_added_{false};  // also read by notifications from other threads

  std::mutex queue_mu_;
  std::deque<std::function<void()>> queue_;
  bool loop_ended_ = false;

  std::mutex balloon_mu_;
  std::function<void()> on_balloon_click_;

  std::unique_ptr<os::Registry> registry_;
  std::unique_ptr<LoginItemRegistry> login_;
  std::unique_ptr<MainWindow> window_;
  std::string window_problem_;  // why there is no main window
  bool ole_ = false;
};

// Hands this start's arguments and folder to the running copy's window; false when it did not take
// them.
bool hand_over_to(HWND running) {
  std::string cwd;
  std::error_code ec;
  auto here = std::filesystem::current_path(ec);
  if (!ec) cwd = os::narrow(here.wstring());
  std::string payload = hand_over_payload(os::process_arguments(), cwd);

  // The running copy is about to show itself: let it take the foreground from this start.
  DWORD pid = 0;
  GetWindowThreadProcessId(running, &pid);
  if (pid) AllowSetForegroundWindow(pid);

  COPYDATASTRUCT copy{};
  copy.dwData = kHandOverTag;
  copy.cbData = static_cast<DWORD>(payload.size());
  copy.lpData = payload.data();
  DWORD_PTR answer = 0;
  LRESULT sent = SendMessageTimeoutW(running, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy), SMTO_ABORTIFHUNG,
                                     10000, &answer);
  return sent != 0 && answer == TRUE;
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

RuntimeFinder system_runtime_finder() {
  return [] {
    auto registry = os::make_system_registry();
    auto trust = os::make_system_path_trust();
    return find_webview2_runtime(*registry, *trust, runtime_search_of_this_process(),
                                 RuntimeVersion{webview2::kRequiredRuntime[0], webview2::kRequiredRuntime[1],
                                                webview2::kRequiredRuntime[2], webview2::kRequiredRuntime[3]});
  };
}

Result<BuiltShell> build_shell(ShellConfig config, std::string_view instance_name, RuntimeFinder find_runtime) {
  const std::wstring mutex_name = L"Local\\" + os::widen(instance_name);
  const std::wstring loop_class = loop_class_name(instance_name);

  // A copy that is still starting may own the mutex before its window exists, and one that is
  // ending may still own it after its window is gone: look again for a while.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  HANDLE mutex = nullptr;
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    mutex = CreateMutexW(nullptr, FALSE, mutex_name.c_str());
    DWORD err = GetLastError();
    bool running = (mutex && err == ERROR_ALREADY_EXISTS) || (!mutex && err == ERROR_ACCESS_DENIED);
    if (!running) break;  // ours (or no mutex at all: then this start runs on its own)
    HWND other = FindWindowExW(HWND_MESSAGE, nullptr, loop_class.c_str(), nullptr);
    bool handed = other && hand_over_to(other);
    if (mutex) CloseHandle(mutex);
    mutex = nullptr;
    if (handed) return BuiltShell{nullptr, true};
    if (std::chrono::steady_clock::now() >= deadline) {
      return make_error("Another copy of durvo Vorle is running but does not answer.");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  auto shell = std::make_unique<Win32Shell>(std::move(config), mutex, instance_name, std::move(find_runtime));
  if (auto made = shell->create_windows(instance_name); !made) return made.error_info();
  return BuiltShell{std::move(shell), false};
}

namespace testing {

namespace {
Win32Shell* win32(Shell& shell) { return dynamic_cast<Win32Shell*>(&shell); }
}  // namespace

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

bool drag_files(Shell& shell, DragStep step, const std::vector<std::string>& paths, int x, int y) {
  std::vector<std::wstring> wide;
  for (const auto& p : paths) wide.push_back(os::widen(p));
  return drag_wide_files(shell, step, wide, x, y);
}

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

}  // namespace testing

}  // namespace durvo::shell::win32

namespace durvo::shell {

Result<BuiltShell> build_platform_shell(ShellConfig config) {
  return win32::build_shell(std::move(config), win32::kInstanceName);
}

}  // namespace durvo::shell
