#include "tray.h"

#include "app.h"
#include "app_state.h"
#include "dns/blocker.h"
#include "feedback.h"
#include "process_start.h"
#include "setup.h"

namespace durvo {

Status build_tray(App& app) {
  auto& shell = app.shell;
  auto open = shell.create_menu_item("open", "Open durvo Vorle", true);
  if (!open) return open.error_info();
  auto toggle = shell.create_menu_item("dns_toggle", std::string(kTrayDnsOff), true);
  if (!toggle) return toggle.error_info();
  auto quit = shell.create_menu_item("quit", "Quit", true);
  if (!quit) return quit.error_info();
  app.state->tray_item.replace(*toggle);

  shell::TrayConfig tray;
  tray.id = "main";
  tray.tooltip = std::string(kProductName);
  tray.menu = {{*open}, {nullptr}, {*toggle}, {nullptr}, {*quit}};
  tray.menu_on_left_click = false;
  tray.on_menu_event = [&app](const std::string& id) { on_tray_menu_event(app, id); };
  tray.on_icon_event = [&app](const shell::TrayIconEvent& e) { on_tray_icon_event(app, e); };
  return shell.build_tray_icon(std::move(tray));
}

void on_tray_icon_event(App& app, const shell::TrayIconEvent& event) {
  using E = shell::TrayIconEvent;
  if (event.kind == E::Kind::Click && event.button == E::Button::Left && event.state == E::State::Up)
    show_main_window(app);
}

void on_tray_menu_event(App& app, const std::string& id) {
  if (id == "open") {
    show_main_window(app);
  } else if (id == "dns_toggle") {
    app.runtime.spawn_task(tray_toggle_dns(app));
  } else if (id == "quit") {
    app.quitting = true;
    restore_dns_on_exit(app);
    app.shell.exit_app(0);
  }
}

Task<void> tray_toggle_dns(App& app) {
  // The outcome is dropped: both ways retitle the tray item and notify on their own.
  if (app.state->dns->active.load()) {
    co_await disable_dns_blocker(app);
  } else {
    (void)co_await enable_dns_blocker(app);
  }
}

void set_tray_dns_text(App& app, bool on) {
  std::shared_ptr<shell::MenuItem> item = app.state->tray_item.copy();
  if (!item) return;
  (void)app.shell.set_menu_item_text(*item, std::string(on ? kTrayDnsOn : kTrayDnsOff));
}

void show_notification(App& app, std::string_view body) {
  (void)app.shell.show_system_notification(kProductName, body);
}

void notify_update(App& app) {
  (void)app.shell.show_toast(kAppIdentifier, kProductName, "A new version is available.", [&app] {
    app.shell.run_on_ui_thread([&app] { show_main_window(app); });
  });
}

}  // namespace durvo
