#pragma once
// Set-up and the shell's hooks: the tray icon and its menu, the main window, notifications.

#include <string_view>

#include "core/errors.h"
#include "core/runtime.h"
#include "shell/shell.h"

namespace durvo {

struct App;

inline constexpr std::string_view kTrayDnsOn = "DNS Blocker: On";
inline constexpr std::string_view kTrayDnsOff = "DNS Blocker: Off";

// The set-up hook: runs once on the main thread at the ready event. Builds app.state.
Status setup_app(App& app);

// The Watchdog and system-monitor threads, each with its wake channel registered first; stopping
// closes the channels and waits for both threads to end.
Status start_monitor_threads(App& app);
void stop_monitor_threads(App& app);

void on_run_event(App& app, shell::RunEvent event);
void on_window_event(App& app, shell::Window& window, shell::WindowEvent& event);
void on_tray_icon_event(App& app, const shell::TrayIconEvent& event);
void on_tray_menu_event(App& app, const std::string& id);

Task<void> tray_toggle_dns(App& app);  // the tray's DNS item: switches the blocker the other way

void show_main_window(App& app);
void set_tray_dns_text(App& app, bool on);
void show_notification(App& app, std::string_view body);

// Body of the notify_update command: the update toast, whose click shows the window.
void notify_update(App& app);

// The hooks app_main installs.
shell::Hooks make_hooks(App& app);

}  // namespace durvo
