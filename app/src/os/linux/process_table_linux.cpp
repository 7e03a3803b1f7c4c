// The process table from /proc: one read of /proc/<pid>/stat per process and refresh (name, start
// time, resident pages), the /proc/<pid>/exe link once per process; the start time tells a reused
// pid.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "os/errors.h"
#include "os/linux/proc_files.h"
#include "os/process_table.h"
#include "os/process_table_base.h"

namespace durvo::os {

namespace {

struct StatFields {
  std::string_view comm;
  std::uint32_t parent = 0;
  std::uint64_t start_time = 0;
  std::uint64_t rss_pages = 0;
};

// "pid (comm) state ppid ...": comm may hold blanks and parentheses, so it ends at the last ")".
// After it come the fields from number 3 on; the parent is field 4, the start time 22, the
// resident pages 24.
bool parse_stat(std::string_view stat, StatFields& out) {
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
  out.comm = stat.substr(open + 1, close - open - 1);
  std::string_view rest = stat.substr(close + 1);
  int field = 2;
  while (!rest.empty() && field < 24) {
    const auto value = next_field(rest);
    ++field;
    if (field == 4) out.parent = static_cast<std::uint32_t>(parse_decimal(value));
    if (field == 22) out.start_time = parse_decimal(value);
    if (field == 24) out.rss_pages = parse_decimal(value);
  }
  return field == 24;
}

// The thread group of an id: the pid of its process. /proc/<tid> answers for every thread, so an
// id names a process only when it is its own group's. None: no such id.
std::optional<std::uint32_t> thread_group(std::uint32_t id, std::vector<char>& buffer) {
  const std::string path = "/proc/" + std::to_string(id) + "/status";
  auto status = read_small_file(AT_FDCWD, path.c_str(), buffer);
  if (!status) return std::nullopt;
  for (std::string_view rest = *status; !rest.empty();) {
    const auto end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (!line.starts_with("Tgid:")) continue;
    line.remove_prefix(5);
    while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
    return static_cast<std::uint32_t>(parse_decimal(line));
  }
  return std::nullopt;
}

struct ProcessRecord {
  std::string comm;  // the raw bytes, to notice a change without decoding
  std::uint64_t start_time = 0;
};

class LinuxProcessTable final : public ProcessTableBase<ProcessRecord> {
 public:
  LinuxProcessTable() : page_size_(static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE))) {}
  ~LinuxProcessTable() override {
    if (proc_) closedir(proc_);
  }

 private:
  bool scan() override {
    if (!proc_) proc_ = opendir("/proc");
    if (!proc_) return true;  // no process is seen, so the table empties
    rewinddir(proc_);
    const int proc_fd = dirfd(proc_);
    while (dirent* d = readdir(proc_)) {
      std::uint32_t pid = 0;
      if (!is_pid_name(d->d_name, pid)) continue;
      char path[32];
      pid_path(path, d->d_name, "/stat");
      auto stat = read_small_file(proc_fd, path, buffer_);
      StatFields f;
      if (!stat || !parse_stat(*stat, f)) continue;  // ended while being read
      const std::uint64_t memory = f.rss_pages * page_size_;
      // A reused pid has another start time: its old entry goes.
      if (auto k = known(pid, [&](const ProcessRecord& r) { return r.start_time == f.start_time; })) {
        k.entry->memory = memory;
        k.entry->parent = f.parent;  // an orphan goes to init or a subreaper
        if (k.record->comm != f.comm) set_name(k.entry->name, k.record->comm, f.comm);  // renamed by exec
        continue;
      }
      auto& n = add(pid);
      n.entry.memory = memory;
      n.entry.parent = f.parent;
      set_name(n.entry.name, n.record.comm, f.comm);
      n.record.start_time = f.start_time;
      n.entry.path = exe_path(proc_fd, d->d_name);
    }
    return true;
  }

  static void set_name(std::string& name, std::string& raw, std::string_view comm) {
    raw.assign(comm);
    if (text::is_valid_utf8(comm)) {
      name.assign(comm);
    } else {
      name = text::utf8_lossy(comm);
    }
  }

  std::string exe_path(int proc_fd, const char* pid) {
    char path[32];
    pid_path(path, pid, "/exe");
    char target[PATH_MAX];
    const ssize_t n = readlinkat(proc_fd, path, target, sizeof target);
    // Kernel threads have none; another user's processes refuse it unless we are root.
    if (n <= 0) return {};
    return text::utf8_lossy(std::string_view(target, static_cast<std::size_t>(n)));
  }

  const std::uint64_t page_size_;
  DIR* proc_ = nullptr;
  std::vector<char> buffer_ = std::vector<char>(4096);
};

class LinuxProcesses final : public Processes {
 public:
  std::unique_ptr<ProcessTable> new_table() override { return std::make_unique<LinuxProcessTable>(); }

  std::optional<ProcessIdentity> identify(std::uint32_t pid) override {
    std::vector<char> buffer(4096);
    if (thread_group(pid, buffer) != pid) return std::nullopt;  // gone, or a thread of another process
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    auto stat = read_small_file(AT_FDCWD, path.c_str(), buffer);
    StatFields f;
    if (!stat || !parse_stat(*stat, f)) return std::nullopt;
    return ProcessIdentity{text::utf8_lossy(f.comm), f.parent, f.start_time};
  }

  std::uint32_t current_pid() override { return static_cast<std::uint32_t>(getpid()); }

  Result<CommandOutput> end(std::uint32_t pid) override {
    // kill() reads 0 as "our process group" and a negative number as a group: neither is a pid.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return os_error(ESRCH);
    // kill() of a thread's id signals its whole process: only a process's own id is taken.
    std::vector<char> buffer(1024);
    const auto group = thread_group(pid, buffer);
    if (!group) return os_error(ESRCH);
    if (*group != pid) return CommandOutput{1, {}, {}};
    if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) return os_error(errno);
    return CommandOutput{};
  }
};

}  // namespace

std::unique_ptr<Processes> make_system_processes(CommandRunner&) { return std::make_unique<LinuxProcesses>(); }

}  // namespace durvo::os
