#pragma once
// Building this platform's shell (shell/gtk on Linux, shell/win32 on Windows).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/errors.h"
#include "shell/context.h"
#include "shell/shell.h"

namespace durvo::shell {

struct ShellConfig {
  const Context* context = nullptr;  // window configuration, security policy and page files
  // Called on the main thread of the running copy when another start hands over to it.
  std::function<void(std::vector<std::string> args, std::string cwd)> on_second_instance;
  std::vector<std::string> login_args;  // what the login item starts the program with
};

struct BuiltShell {
  std::unique_ptr<Shell> shell;  // none when handed_over
  bool handed_over = false;      // another copy runs: it was told to show itself; exit with 0
};

// Single instance first (a running copy is handed the arguments and working folder), then the
// shell itself. An error is the shell's display text.
Result<BuiltShell> build_platform_shell(ShellConfig config);

}  // namespace durvo::shell
