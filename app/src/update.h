#pragma once
// Launch at login (whether the system starts the program when the user logs in) and the update
// check (the vendor's version manifest compared with the running version).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/runtime.h"
#include "os/commands.h"

namespace durvo {

struct App;

namespace shell {
class LoginItem;
}

class LaunchAtLogin {
 public:
  virtual ~LaunchAtLogin() = default;
  virtual bool is_launch_at_login() = 0;
  virtual Status enable_launch_at_login() = 0;   // error: a text for the user
  virtual Status disable_launch_at_login() = 0;
};

// The shell's login item, plus a scheduled task "durvo Vorle" left by older installs: the task
// counts as a login entry while it exists and is removed whenever the setting is applied. Every
// change ends with a fresh look at the real state.
class SystemLaunchAtLogin final : public LaunchAtLogin {
 public:
  SystemLaunchAtLogin(shell::LoginItem& item, os::CommandRunner& commands) : item_(item), commands_(commands) {}

  bool is_launch_at_login() override;
  Status enable_launch_at_login() override;
  Status disable_launch_at_login() override;

  bool legacy_task_exists();  // schtasks could be run and found it
  void remove_legacy_task();  // a failure shows in the next is_launch_at_login
  Result<os::CommandOutput> run_schtasks(const std::vector<std::string>& args);

 private:
  shell::LoginItem& item_;
  os::CommandRunner& commands_;
};

// The front-end command check_update: the UpdateInfo JSON text
// {"current":…,"latest":…,"newer":…,"url":…}, or an error text.
Task<Result<std::string>> check_update(App& app);

// Version texts compare as dotted numbers: "1.10.0-rc1" is {1, 10, 0}. Every "." starts a piece
// (so "" is one piece); a piece is the number its leading ASCII digits spell, and 0 when it has
// none or they do not fit in 64 bits.
struct VersionCursor {
  std::string_view rest;
  bool done = false;
};
std::optional<std::uint64_t> next_version_part(VersionCursor& cursor);  // none: no pieces left
std::vector<std::uint64_t> split_version(std::string_view version);
// Compared number by number, a missing number counting as 0.
bool is_newer_version(std::string_view candidate, std::string_view current);

}  // namespace durvo
