#pragma once
// Disabling (with a backup), restoring and deleting startup entries. Moved Startup-folder files
// wait in "startup-backup" inside the data folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/json.h"

namespace durvo {

struct App;
namespace os {
class CommandRunner;
}

struct StartupTarget {
  std::string name;
  std::string command;
  std::string location;
  std::string source;
  std::string scope;
};

Result<StartupTarget> decode_startup_target(const json::Value& value);

std::optional<std::string_view> run_key_path(std::string_view source);
// The name a disabled file gets in the startup-backup folder: the id with every character other
// than an ASCII letter or digit as "_", "-", then the file's own name. None when the file name could
// lead out of the folder or name a device.
std::optional<std::string> backup_file_name(std::string_view id, std::string_view file_name);
// Renames, or copies and deletes the source when the rename fails.
Status move_file(const std::filesystem::path& from, const std::filesystem::path& to);
Status run_schtasks_checked(os::CommandRunner& runner, std::string_view a, std::string_view b,
                            std::string_view c, std::string_view d);

Status startup_disable_job(App& app, const StartupTarget& target);
Status startup_restore_job(App& app, const StartupTarget& target);
Status startup_delete_job(App& app, const StartupTarget& target);

}  // namespace durvo
