#pragma once
// The main window on Windows: a frameless top-level window (the page draws its title bar; the
// system keeps its resize borders, shadow and snap) holding the page's WebView2 view. Only the
// shell's own sources include this.

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/context.h"
#include "shell/shell.h"
#include "shell/win32/drop_target_win32.h"
#include "shell/win32/webview_win32.h"
#include "shell/win32/window_geometry.h"

namespace durvo::shell::win32 {

class MainWindow final : public Window {
 public:
  struct Callbacks {
    std::function<void()> on_close_request;  // the system's close or the page's close button
    std::function<void(const PageEvent&)> on_drag_event;  // files dragged onto the window
    WebViewHost::Host web;
  };

  // Created hidden and centred on the primary monitor, its page loading. `class_name` is the
  // window class to register (one per shell instance name).
  static Result<std::unique_ptr<MainWindow>> create(const Context& context, const std::wstring& class_name,
                                                    const WebView2Runtime& runtime,
                                                    const std::filesystem::path& user_data, PageSource pages,
                                                    Callbacks callbacks);
  ~MainWindow() override;

  Status show() override;
  Status hide() override;
  Status unminimize() override;
  Status focus() override;
  Result<void*> native_handle() override;

  bool open() const { return hwnd_ != nullptr; }
  HWND hwnd() const { return hwnd_; }
  WebViewHost* web() { return hwnd_ ? web_.get() : nullptr; }
  void window_action(std::string_view action);  // from the page's currentWindow
  void destroy();
  DropTarget* drop_target() { return drops_; }  // none when drops are off
  // Why the window shows no page (kViewLost once the view gave up); empty while it does.
  const std::string& problem() const { return problem_; }

 private:
  MainWindow(const WindowConfig& config, Callbacks callbacks);
  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
  LRESULT handle(UINT msg, WPARAM wparam, LPARAM lparam);
  Frame frame() const;
  int dpi() const;
  void start_drag();
  void recover_view();
  void paint_problem();

  WindowConfig config_;
  Callbacks callbacks_;
  HWND hwnd_ = nullptr;
  std::unique_ptr<WebViewHost> web_;
  DropTarget* drops_ = nullptr;  // owns a reference
  std::string problem_;
};

}  // namespace durvo::shell::win32
