#pragma once
// Launch at login: whether the system starts the program when the user logs in.

#include <string>
#include <vector>

#include "core/errors.h"
#include "os/programs.h"

namespace durvo {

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
  SystemLaunchAtLogin(shell::LoginItem& item, os::CommandRunner& programs) : item_(item), programs_(programs) {}

  bool is_launch_at_login() override;
  Status enable_launch_at_login() override;
  Status disable_launch_at_login() override;

  bool legacy_task_exists();  // schtasks could be run and found it
  void remove_legacy_task();  // a failure shows in the next is_launch_at_login
  Result<os::CommandOutput> run_schtasks(const std::vector<std::string>& args);

 private:
  shell::LoginItem& item_;
  os::CommandRunner& programs_;
};

}  // namespace durvo
