#include "os/process.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "core/text.h"
#include "os/errors.h"

extern char** environ;

namespace durvo::os {

std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::size_t start = 0;
  // Each argument ends with a NUL; lossy text, so bytes that are not UTF-8 never match a flag.
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.push_back(text::utf8_lossy(std::string_view(all).substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

std::optional<std::filesystem::path> current_exe_path() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

bool is_elevated() { return geteuid() == 0; }

Status relaunch_elevated(std::string_view parameters) {
  // A fixed path: a pkexec found through PATH could be anyone's.
  static constexpr const char* pkexec = "/usr/bin/pkexec";
  if (access(pkexec, X_OK) != 0) {
    if (errno == ENOENT) return make_error("No elevation helper is installed (" + std::string(pkexec) + ").");
    return make_error(std::string(pkexec) + ": " + os_error_text(errno));
  }
  std::optional<std::filesystem::path> exe = current_exe_path();
  if (!exe) return make_error(std::string(kOwnPathUnknownText));

  // pkexec clears the environment; the display and the data folder's variables are passed on.
  std::vector<std::string> args{"pkexec", "env"};
  for (const char* name :
       {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "APPDATA"}) {
    if (const char* v = std::getenv(name)) args.push_back(std::string(name) + "=" + v);
  }
  args.push_back(exe->native());
  std::size_t pos = 0;
  while (pos < parameters.size()) {
    std::size_t end = parameters.find(' ', pos);
    if (end == std::string_view::npos) end = parameters.size();
    if (end > pos) args.emplace_back(parameters.substr(pos, end - pos));
    pos = end + 1;
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  if (int rc = posix_spawn(&pid, pkexec, nullptr, nullptr, argv.data(), environ); rc != 0) return os_error(rc);
  // Not waited for by the caller; a detached thread reaps it so it leaves no zombie.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

Status start_detached(const std::filesystem::path& program, const std::filesystem::path& working_folder) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, working_folder.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);  // its own session, like a detached process
  std::string path = program.native();
  char* argv[] = {path.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return os_error(rc);
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace durvo::os
