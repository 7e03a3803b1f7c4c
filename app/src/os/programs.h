#pragma once
// Running outside programs: no console window, waited for, both output streams captured.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"

namespace durvo::os {

struct CommandOutput {
  int exit_code = 0;     // the program's exit status as a signed 32-bit number
  std::string stdout_bytes;
  std::string stderr_bytes;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // program: a system tool by bare name ("netsh", "ipconfig", "schtasks", "taskkill"), resolved in
  // the system folder only (never the program's or the current folder), or an absolute path.
  // Error: the program could not be started (the system's error text).
  virtual Result<CommandOutput> run(std::string_view program, const std::vector<std::string>& args) = 0;
};

std::unique_ptr<CommandRunner> make_system_command_runner();

// Where a bare system tool name is looked up: Windows "<system folder>\\<name>.exe";
// Linux the first of /usr/sbin, /usr/bin, /sbin, /bin that holds it. Empty when the name is not a
// bare name (or, on Linux, no folder holds it).
std::string system_tool_path(std::string_view name);

// Windows command-line quoting (the rules CommandLineToArgvW and the C runtime parse back).
std::string quote_windows_argument(std::string_view arg);
std::string windows_command_line(std::string_view program, const std::vector<std::string>& args);

}  // namespace durvo::os
