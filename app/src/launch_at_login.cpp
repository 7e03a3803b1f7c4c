#include "launch_at_login.h"

#include "shell/shell.h"

namespace durvo {

namespace {

constexpr const char* kLegacyTask = "durvo Vorle";  // the product name; older installs created it

}  // namespace

Result<os::CommandOutput> SystemLaunchAtLogin::run_schtasks(const std::vector<std::string>& args) {
  return programs_.run("schtasks", args);
}

bool SystemLaunchAtLogin::legacy_task_exists() {
  Result<os::CommandOutput> r = run_schtasks({"/Query", "/TN", kLegacyTask});
  return r.ok() && r->exit_code == 0;
}

void SystemLaunchAtLogin::remove_legacy_task() {
  if (!legacy_task_exists()) return;
  (void)run_schtasks({"/Delete", "/F", "/TN", kLegacyTask});
}

bool SystemLaunchAtLogin::is_launch_at_login() {
  Result<bool> enabled = item_.is_enabled();
  if (enabled.ok() && *enabled) return true;
  return legacy_task_exists();
}

Status SystemLaunchAtLogin::enable_launch_at_login() {
  Status created = item_.enable();
  if (!created) return created;
  remove_legacy_task();
  if (!is_launch_at_login()) return make_error("The startup entry could not be created.");
  return {};
}

Status SystemLaunchAtLogin::disable_launch_at_login() {
  Status removed = item_.disable();
  remove_legacy_task();
  if (!is_launch_at_login()) return {};
  if (!removed) return removed;
  return make_error("Startup could not be turned off completely. Please try again.");
}

}  // namespace durvo
