#pragma once
// Set-up and the shell's hooks: loads the settings, builds the shared state and the tray, shows
// the main window, repairs DNS left switched, and starts the background work.

#include "core/errors.h"
#include "shell/shell.h"

namespace durvo {

struct App;

// The set-up hook: runs once on the main thread at the ready event. Builds app.state.
Status setup_app(App& app);

// The Watchdog and system-monitor threads, each with its wake channel registered first; stopping
// closes the channels and waits for both threads to end.
Status start_monitor_threads(App& app);
void stop_monitor_threads(App& app);

void on_run_event(App& app, shell::RunEvent event);
void on_window_event(App& app, shell::Window& window, shell::WindowEvent& event);

// Shows, unminimizes and focuses the main window; a warning box when there is none.
void show_main_window(App& app);

// The hooks app_main installs.
shell::Hooks make_hooks(App& app);

}  // namespace durvo
