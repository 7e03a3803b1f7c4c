#pragma once
// Building this platform's shell (shell/gtk on Linux, shell/win32 on Windows).

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "shell/context.h"
#include "shell/shell.h"

namespace durvo::shell {

// Given by whoever starts the program under a WebDriver server (WebKitWebDriver): the web view
// then lets the driver's automation session control it. Only the GTK shell can be driven so.
inline constexpr std::string_view kAutomationFlag = "--automation";
#ifdef _WIN32
inline constexpr bool kCanBeDriven = false;
#else
inline constexpr bool kCanBeDriven = true;
#endif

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
