#pragma once
// App: the one object every command, task and thread reaches: the shared state, the os services,
// the runtime and the store. Tests build it on test doubles.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace durvo {

class Runtime;
class StorePlugin;
class LaunchAtLogin;
struct AppState;

namespace os {
class Registry;
class CommandRunner;
class AdapterTable;
}  // namespace os

struct App {
  Runtime& runtime;
  os::Registry& registry;
  os::CommandRunner& commands;
  os::AdapterTable& adapters;
  LaunchAtLogin& login;
  StorePlugin& stores;

  // Process-level operations, replaced by stand-ins in tests.
  std::function<bool(std::string_view parameters)> relaunch_elevated;
  std::function<void()> exit_app;  // asks the event loop to end with exit code 0

  std::shared_ptr<AppState> state;  // built by set-up, then shared with every thread
};

}  // namespace durvo
