#pragma once
// A shell for tests: no window system. It records emitted events, notifications, tray texts and
// window calls, and runs posted work when the test drives its queue.

#include <deque>
#include <mutex>

#include "shell/shell.h"

namespace durvo::shell {

class HeadlessShell final : public Shell {
 public:
  struct Event {
    std::string name;
    std::string payload_json;
  };
  struct Notification {
    std::string title;
    std::string body;
    bool toast = false;
  };

  class HeadlessWindow final : public Window {
   public:
    Status show() override;
    Status hide() override;
    Status unminimize() override;
    Status focus() override;
    Result<void*> native_handle() override { return static_cast<void*>(nullptr); }
    std::vector<std::string> calls;  // "show", "hide", "unminimize", "focus"
    bool visible = false;
    bool fail_show = false;
  };

  class Item final : public MenuItem {
   public:
    Item(std::string id, std::string text) : id_(std::move(id)), text(std::move(text)) {}
    const std::string& id() const override { return id_; }
    std::string id_;
    std::string text;
  };

  class MemoryLoginItem final : public LoginItem {
   public:
    Result<bool> is_enabled() override;
    Status enable() override;
    Status disable() override;
    bool enabled = false;
    std::optional<std::string> query_error, enable_error, disable_error;
  };

  HeadlessShell();

  // Shell
  int run(Hooks hooks) override;
  void run_on_ui_thread(std::function<void()> work) override;
  void emit_event(std::string_view name, std::string payload_json) override;
  void exit_app(int code = 0) override;
  Window* find_main_window() override { return has_window ? &window : nullptr; }
  std::string main_window_problem() override { return has_window ? std::string() : window_problem; }
  Result<std::shared_ptr<MenuItem>> create_menu_item(std::string id, std::string text, bool enabled) override;
  Status build_tray_icon(TrayConfig config) override;
  Status set_menu_item_text(MenuItem& item, std::string text) override;
  Status show_system_notification(std::string_view title, std::string_view body) override;
  Status show_toast(std::string_view app_id, std::string_view title, std::string_view text,
                    std::function<void()> on_activated) override;
  Result<std::vector<std::string>> pick_files_blocking() override;
  Result<std::optional<std::string>> pick_folder_blocking() override;
  Status open_allowed_url(std::string_view url) override;
  LoginItem& login_item() override { return login; }

  // Test controls.
  void install(Hooks hooks);        // the hooks run() would use, without running a loop
  Status run_setup();               // the ready event: set-up, then the run event
  std::size_t run_pending();        // runs posted work in order; returns how many ran
  void click_menu(const std::string& id);
  void tray_event(const TrayIconEvent& e);
  bool request_close();             // a close request on the main window; true when it closed
  void activate_toast();
  std::vector<Event> events() const;
  std::vector<Notification> notifications() const;
  std::optional<TrayConfig> tray() const;
  std::string item_text(const std::string& id) const;
  std::optional<int> exit_code() const;
  std::vector<RunEvent> run_events() const;

  HeadlessWindow window;
  bool has_window = true;
  std::string window_problem;  // what main_window_problem says while there is no window
  MemoryLoginItem login;
  std::vector<std::string> opened_urls;
  std::optional<std::string> fail_tray;  // build_tray_icon fails with this text
  Result<std::vector<std::string>> picked_files = std::vector<std::string>{};
  Result<std::optional<std::string>> picked_folder = std::optional<std::string>{};

 private:
  mutable std::mutex mu_;
  Hooks hooks_;
  std::deque<std::function<void()>> queue_;
  std::vector<Event> events_;
  std::vector<Notification> notifications_;
  std::vector<std::shared_ptr<Item>> items_;
  std::optional<TrayConfig> tray_;
  std::function<void()> toast_action_;
  std::optional<int> exit_code_;
  std::vector<RunEvent> run_events_;
};

}  // namespace durvo::shell
