// Running programs on Linux: posix_spawn without a shell, both streams drained through poll.
// A program killed by a signal reports 128 + the signal number, as shells do.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "os/programs.h"
#include "os/errors.h"
#include "os/linux/fd.h"

extern char** environ;

namespace durvo::os {

namespace {

bool is_bare_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// Reads both pipes until each reaches its end, so neither stream can fill up and stall the child.
Status drain(Fd& out, Fd& err, std::string& out_bytes, std::string& err_bytes) {
  char buf[65536];
  pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
  std::string* sinks[2] = {&out_bytes, &err_bytes};
  Fd* owners[2] = {&out, &err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        (void)owners[i]->close();
        fds[i].fd = -1;  // poll skips negative descriptors
        --open;
      }
    }
  }
  return {};
}

class SystemCommandRunner final : public CommandRunner {
 public:
  Result<CommandOutput> run(std::string_view program, const std::vector<std::string>& args) override {
    if (Status checked = check_command(program, args); !checked) return checked.error_info();
    std::string path;
    if (!program.empty() && program.front() == '/') {
      path = std::string(program);
    } else if (is_bare_name(program)) {
      path = system_tool_path(program);
    }
    if (path.empty()) return os_error(ENOENT);

    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return os_error(errno);
    Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return os_error(errno);
    Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);  // dup2 clears CLOEXEC
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);

    // The child starts with default signal handling and nothing blocked, whatever this process set.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.push_back(path.data());
    std::vector<std::string> copies(args);
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    // glibc reports a failed exec as posix_spawn's own result.
    int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return os_error(rc);
    (void)out_write.close();
    (void)err_write.close();

    CommandOutput result;
    Status drained = drain(out_read, err_read, result.stdout_bytes, result.stderr_bytes);
    (void)out_read.close();  // a child still writing gets EPIPE rather than blocking our wait
    (void)err_read.close();

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return os_error(errno);
    }
    if (!drained) return drained.error_info();
    if (WIFEXITED(status)) {
      result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result.exit_code = 128 + WTERMSIG(status);
    }
    return result;
  }
};

}  // namespace

std::string system_tool_path(std::string_view name) {
  if (!is_bare_name(name)) return {};
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::string path = std::string(dir) + "/" + std::string(name);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0) {
      return path;
    }
  }
  return {};
}

std::unique_ptr<CommandRunner> make_system_command_runner() { return std::make_unique<SystemCommandRunner>(); }

}  // namespace durvo::os
