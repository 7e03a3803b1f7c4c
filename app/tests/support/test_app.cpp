#include "support/test_app.h"

#include <fstream>
#include <random>
#include <sstream>

#include "os/env.h"

namespace durvo::testing {

TempDir::TempDir() {
  std::random_device rd;
  std::ostringstream name;
  name << "durvo-test-" << std::hex << rd() << rd();
  path_ = std::filesystem::temp_directory_path() / name.str();
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

EnvGuard::EnvGuard(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  old_ = os::env_var(name_);
  if (value) {
    os::set_env_var(name_, *value);
  } else {
    os::unset_env_var(name_);
  }
}

EnvGuard::~EnvGuard() {
  if (old_) {
    os::set_env_var(name_, *old_);
  } else {
    os::unset_env_var(name_);
  }
}

Status FakeLaunchAtLogin::enable_launch_at_login() {
  ++changes;
  if (enable_error) return make_error(*enable_error);
  enabled = true;
  return {};
}

Status FakeLaunchAtLogin::disable_launch_at_login() {
  ++changes;
  if (disable_error) return make_error(*disable_error);
  enabled = false;
  return {};
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

TestApp::TestApp(Settings settings, bool elevated)
    : runtime_(std::make_unique<Runtime>(2, 2)),
      stores_(std::make_unique<StorePlugin>(temp_.path() / "app.durvo.vorle")) {
  app_ = std::unique_ptr<App>(new App{*runtime_, registry, commands, adapters, login, *stores_, {}, {}, {}});
  app_->relaunch_elevated = [this](std::string_view parameters) {
    relaunches.emplace_back(parameters);
    return relaunch_succeeds;
  };
  app_->exit_app = [this] { ++exit_requests; };
  app_->state = std::make_shared<AppState>(std::move(settings), elevated);
}

TestApp::~TestApp() {
  app_.reset();
  stores_.reset();  // flushes pending saves before the folder goes
  runtime_.reset();
}

}  // namespace durvo::testing
