#pragma once
// What the Linux shell offers beyond the Shell interface: where it takes the files it serves from,
// and the hooks its own tests drive it with. No GTK types here.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "shell/pages/pages.h"
#include "shell/platform.h"
#include "shell/shell.h"

namespace durvo::shell::gtk {

struct GtkShellOptions {
  bool single_instance = true;
  PageSource pages;  // none: embedded_pages
  bool automation = false;
};

// build_platform_shell with options: the single-instance check first (when asked), then GTK.
Result<BuiltShell> build_gtk_shell(ShellConfig config, GtkShellOptions options);

// Test hooks, called on the UI thread while run() is in progress.
// fn runs once the page has finished loading (at once when it has).
void when_page_loaded(Shell& shell, std::function<void()> fn);
// Runs an async script function body in the page; done receives the JSON text of its awaited
// result ("null" for undefined) or the script's error.
void run_page_function(Shell& shell, std::string body, std::function<void(Result<std::string>)> done);
// Delivers the window manager's close request (a delete event) to the main window.
void send_close_request(Shell& shell);
// The tray menu item's label, and activating it as a click would.
std::string menu_item_label(MenuItem& item);
void activate_menu_item(MenuItem& item);

}  // namespace durvo::shell::gtk
