#pragma once
// The launch-at-login entry kept in the registry: a value under the current user's Run key holding
// the command line, and its companion under Explorer's StartupApproved\Run key, where Windows keeps
// the user's on/off choice (Task Manager's Startup tab writes it). Portable so that tests can run
// it against os::MemoryRegistry.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "os/registry.h"
#include "shell/shell.h"

namespace durvo::shell {

inline constexpr std::string_view kLoginRunKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kLoginApprovedKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
inline constexpr std::string_view kLoginValueName = "durvo Vorle";

class LoginItemRegistry final : public LoginItem {
 public:
  // command_line: the Run value's text, e.g. "\"C:\\...\\durvo-vorle.exe\" --minimized".
  LoginItemRegistry(os::Registry& registry, std::string command_line,
                    std::string value_name = std::string(kLoginValueName));

  // The Run value exists and its companion is missing or says on (an even first byte).
  Result<bool> is_enabled() override;
  // Writes the Run value and a companion that says on. An empty command line (the program's path
  // is unknown) is refused.
  Status enable() override;
  // Removes both values; a value already missing counts as removed.
  Status disable() override;

  const std::string& command_line() const { return command_line_; }

 private:
  os::Registry& registry_;
  std::string command_line_;
  std::string value_name_;
};

// The quoted executable path followed by the arguments, each quoted only when it needs it.
std::string login_command_line(const std::filesystem::path& exe, const std::vector<std::string>& args);

}  // namespace durvo::shell
