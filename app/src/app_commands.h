#pragma once
// The application core's own commands (platform, settings, elevation, update, links, uninstall):
// the bodies other code and tests reach directly. The rows are in command_table.h.

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/errors.h"
#include "settings.h"

namespace durvo {

struct App;

// The stored settings, with launch_on_startup as the system has it.
Settings get_settings(App& app);

// received: the page's record (already read). The values take effect in memory whatever happens.
// Error: the launch-at-login change failed (the record is stored all the same with the real
// launch_on_startup), or the store file could not be written (kSettingsNotSavedText, then the
// store's own error).
Result<Settings> save_settings(App& app, Settings received);
inline constexpr std::string_view kSettingsNotSavedText = "The settings could not be saved: ";

// "uninstall.exe" in the folder, else the first entry whose extension is "exe" in any letter case
// and whose lower-cased name contains "uninstall".
std::optional<std::filesystem::path> find_uninstaller(const std::filesystem::path& folder);

}  // namespace durvo
