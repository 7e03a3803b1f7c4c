#pragma once
// The command surface: the page calls a command by name with a JSON object of arguments and gets
// one JSON value or an error text back.

#include <filesystem>
#include <optional>

#include "shell/shell.h"

namespace durvo {

struct App;

// false: no command of that name (the shell then rejects the call with "Command <name> not found").
bool dispatch_command(App& app, CommandRequest request);

// "uninstall.exe" in the folder, else the first entry whose extension is "exe" in any letter case
// and whose lower-cased name contains "uninstall".
std::optional<std::filesystem::path> find_uninstaller(const std::filesystem::path& folder);

}  // namespace durvo
