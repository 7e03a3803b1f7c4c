#pragma once
// The page in WebView2: the runtime's environment and controller in the main window, the page
// served from http://durvo.localhost/ through resource-request interception, navigation kept on
// the page, and the script bridge over web messages. Only the shell's own sources include this.

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "shell/pages/pages.h"
#include "shell/win32/webview2.h"
#include "shell/win32/webview2_runtime.h"

namespace durvo::shell::win32 {

inline constexpr std::wstring_view kPageOrigin = L"http://durvo.localhost";

// Whether a URI belongs to the page's origin (its path, query and fragment may be anything).
bool is_page_uri(std::wstring_view uri);

class WebViewHost {
 public:
  struct Host {
    // A command call; generation tells which document made it (each new document starts one).
    std::function<void(std::uint64_t generation, std::uint64_t id, std::string name, std::string args_json)>
        on_invoke;
    std::function<void(std::string_view action)> on_window_action;
  };

  // Starts the runtime and makes its view in `parent`, filling the parent's client area; runs
  // the calling thread's messages until the runtime has answered (the runtime calls back on
  // this thread). The error is the user's explanation.
  static Result<std::unique_ptr<WebViewHost>> create(HWND parent, const WebView2Runtime& runtime,
                                                     const std::filesystem::path& user_data, PageSource pages,
                                                     Host host);
  ~WebViewHost();
  WebViewHost(const WebViewHost&) = delete;
  WebViewHost& operator=(const WebViewHost&) = delete;

  void navigate(std::string_view path);  // a path of the page origin
  void set_bounds(const RECT& bounds);
  void parent_moved();
  void set_visible(bool visible);

  std::uint64_t generation() const { return generation_; }
  // Settles the page's pending call `id` if the document that made it is still there.
  void resolve(std::uint64_t generation, std::uint64_t id, bool ok, std::string_view text);
  void emit(std::string_view name, std::string_view payload_json);

 private:
  struct Impl;
  explicit WebViewHost(std::unique_ptr<Impl> impl);
  void post(const std::string& message);
  bool page_is_ours() const;

  std::unique_ptr<Impl> impl_;
  std::uint64_t generation_ = 0;
};

}  // namespace durvo::shell::win32
