#include "shell/headless/headless_shell.h"

namespace durvo::shell {

Status HeadlessShell::HeadlessWindow::show() {
  calls.push_back("show");
  if (fail_show) return make_error("the window cannot be shown");
  visible = true;
  return {};
}
Status HeadlessShell::HeadlessWindow::hide() {
  calls.push_back("hide");
  visible = false;
  return {};
}
Status HeadlessShell::HeadlessWindow::unminimize() {
  calls.push_back("unminimize");
  return {};
}
Status HeadlessShell::HeadlessWindow::focus() {
  calls.push_back("focus");
  return {};
}

Result<bool> HeadlessShell::MemoryLoginItem::is_enabled() {
  if (query_error) return make_error(*query_error);
  return enabled;
}
Status HeadlessShell::MemoryLoginItem::enable() {
  if (enable_error) return make_error(*enable_error);
  enabled = true;
  return {};
}
Status HeadlessShell::MemoryLoginItem::disable() {
  if (disable_error) return make_error(*disable_error);
  enabled = false;
  return {};
}

HeadlessShell::HeadlessShell() = default;

void HeadlessShell::install(Hooks hooks) {
  std::lock_guard l(mu_);
  hooks_ = std::move(hooks);
}

Status HeadlessShell::run_setup() {
  Hooks hooks;
  {
    std::lock_guard l(mu_);
    hooks = hooks_;
  }
  if (hooks.setup) {
    // A failing set-up returns its error before Ready is sent, so hooks never see Ready for a
    // shell that did not start.
    if (auto s = hooks.setup(); !s) return s;
  }
  if (hooks.on_run_event) hooks.on_run_event(RunEvent::Ready);
  return {};
}

int HeadlessShell::run(Hooks hooks) {
  install(std::move(hooks));
  // A failed set-up ends the run with 1 without running any queued work.
  if (!run_setup()) return 1;
  while (!exit_code()) run_pending();
  return *exit_code();
}

// Each item is popped under the lock but run after it is released, so work may post more work.
// Because the queue is checked again after every item, work posted during this call runs in the
// same call: if A posts B, one call runs both and returns 2.
std::size_t HeadlessShell::run_pending() {
  std::size_t ran = 0;
  while (true) {
    std::function<void()> work;
    {
      std::lock_guard l(mu_);
      if (queue_.empty()) return ran;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
    ++ran;
  }
}

void HeadlessShell::run_on_ui_thread(std::function<void()> work) {
  std::lock_guard l(mu_);
  queue_.push_back(std::move(work));
}

void HeadlessShell::emit_event(std::string_view name, std::string payload_json) {
  std::lock_guard l(mu_);
  events_.push_back({std::string(name), std::move(payload_json)});
}

void HeadlessShell::exit_app(int code) {
  // The exit is queued rather than applied at once, so it happens in order with work posted before
  // it.
  run_on_ui_thread([this, code] {
    Hooks hooks;
    {
      std::lock_guard l(mu_);
      // Only the first exit that runs counts. If two exits are queued, the second finds the code
      // already set and records no run events.
      if (exit_code_) return;
      hooks = hooks_;
    }
    // Each event is recorded before its hook runs, so the hook can already find it in
    // run_events().
    for (RunEvent e : {RunEvent::ExitRequested, RunEvent::Exit}) {
      {
        std::lock_guard l(mu_);
        run_events_.push_back(e);
      }
      if (hooks.on_run_event) hooks.on_run_event(e);
    }
    std::lock_guard l(mu_);
    // The code is set last, so run() ends only after both hooks have returned.
    exit_code_ = code;
  });
}

// The enabled flag is ignored. The item is kept so that item_text can find its text later.
Result<std::shared_ptr<MenuItem>> HeadlessShell::create_menu_item(std::string id, std::string text, bool) {
  auto item = std::make_shared<Item>(std::move(id), std::move(text));
  std::lock_guard l(mu_);
  items_.push_back(item);
  return std::shared_ptr<MenuItem>(item);
}

Status HeadlessShell::build_tray_icon(TrayConfig config) {
  std::lock_guard l(mu_);
  if (fail_tray) return make_error(*fail_tray);
  tray_ = std::move(config);
  return {};
}

Status HeadlessShell::set_menu_item_text(MenuItem& item, std::string text) {
  std::lock_guard l(mu_);
  // This cast relies on the item having been made by create_menu_item.
  static_cast<Item&>(item).text = std::move(text);
  return {};
}

Status HeadlessShell::show_system_notification(std::string_view title, std::string_view body) {
  std::lock_guard l(mu_);
  notifications_.push_back({std::string(title), std::string(body), false});
  return {};
}

Status HeadlessShell::show_toast(std::string_view, std::string_view title, std::string_view text,
                                 std::function<void()> on_activated) {
  std::lock_guard l(mu_);
  notifications_.push_back({std::string(title), std::string(text), true});
  // Only the newest toast's action is kept; activate_toast runs that one.
  toast_action_ = std::move(on_activated);
  return {};
}

Result<std::vector<std::string>> HeadlessShell::pick_files_blocking() { return picked_files; }
Result<std::optional<std::string>> HeadlessShell::pick_folder_blocking() { return picked_folder; }

Status HeadlessShell::open_allowed_url(std::string_view url) {
  opened_urls.emplace_back(url);
  return {};
}

void HeadlessShell::click_menu(const std::string& id) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard l(mu_);
    // Without a tray, or without a handler, the click is dropped.
    if (tray_) handler = tray_->on_menu_event;
  }
  if (handler) handler(id);
}

void HeadlessShell::tray_event(const TrayIconEvent& e) {
  std::function<void(const TrayIconEvent&)> handler;
  {
    std::lock_guard l(mu_);
    if (tray_) handler = tray_->on_icon_event;
  }
  if (handler) handler(e);
}

bool HeadlessShell::request_close() {
  Hooks hooks;
  {
    std::lock_guard l(mu_);
    hooks = hooks_;
  }
  WindowEvent e(WindowEvent::Kind::CloseRequested);
  if (hooks.on_window_event) hooks.on_window_event(window, e);
  // The window-event hook can keep the window open by marking the event, and then nothing changes.
  if (e.kept_open()) return false;
  has_window = false;
  // The exit is only queued: exit_code() stays empty until run_pending runs it, and the code is 0.
  exit_app(0);  // the last window closed
  return true;
}

void HeadlessShell::activate_toast() {
  std::function<void()> action;
  {
    std::lock_guard l(mu_);
    action = toast_action_;
  }
  if (action) action();
}

std::vector<HeadlessShell::Event> HeadlessShell::events() const {
  std::lock_guard l(mu_);
  return events_;
}
std::vector<HeadlessShell::Notification> HeadlessShell::notifications() const {
  std::lock_guard l(mu_);
  return notifications_;
}
std::optional<TrayConfig> HeadlessShell::tray() const {
  std::lock_guard l(mu_);
  return tray_;
}
// Gives the first item with that id, or an empty string when there is none.
std::string HeadlessShell::item_text(const std::string& id) const {
  std::lock_guard l(mu_);
  for (auto& item : items_)
    if (item->id() == id) return item->text;
  return {};
}
std::optional<int> HeadlessShell::exit_code() const {
  std::lock_guard l(mu_);
  return exit_code_;
}
std::vector<RunEvent> HeadlessShell::run_events() const {
  std::lock_guard l(mu_);
  return run_events_;
}

}  // namespace durvo::shell
