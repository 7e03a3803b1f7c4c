#pragma once
// Launch at login on Linux: an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/app.durvo.vorle.desktop (~/.config when the variable is unset).

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace durvo::shell::gtk {

std::unique_ptr<LoginItem> make_autostart_login_item(std::vector<std::string> login_args);

std::filesystem::path autostart_file();
// One Exec= value of a desktop entry that runs argv as it is: each argument quoted by the
// entry's rules where needed, then escaped as a string value.
std::string desktop_exec_value(const std::vector<std::string>& argv);
// Whether an entry's text starts the program: not Hidden=true, not X-GNOME-Autostart-enabled=false.
bool autostart_entry_enabled(std::string_view entry_text);

}  // namespace durvo::shell::gtk
