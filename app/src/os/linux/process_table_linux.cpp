// The process table from /proc: one read of /proc/<pid>/stat per process and refresh (name, start
// time, resident pages), the /proc/<pid>/exe link once per process. Entries stay sorted by pid,
// and a refresh that meets only known processes reuses every buffer it has.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "os/errors.h"
#include "os/linux/proc_files.h"
#include "os/process_entries.h"
#include "os/process_table.h"

namespace durvo::os {

namespace {

struct StatFields {
  std::string_view comm;
  std::uint64_t start_time = 0;
  std::uint64_t rss_pages = 0;
};

// "pid (comm) state ppid ...": comm may hold blanks and parentheses, so it ends at the last ")".
// After it come the fields from number 3 on; the start time is field 22, the resident pages 24.
bool parse_stat(std::string_view stat, StatFields& out) {
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
  out.comm = stat.substr(open + 1, close - open - 1);
  std::string_view rest = stat.substr(close + 1);
  int field = 2;
  while (!rest.empty() && field < 24) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const auto end = std::min(rest.find(' '), rest.size());
    ++field;
    if (field == 22) out.start_time = parse_decimal(rest.substr(0, end));
    if (field == 24) out.rss_pages = parse_decimal(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  return field == 24;
}

bool is_pid_name(const char* name, std::uint32_t& pid) {
  if (*name == '\0') return false;
  std::uint64_t v = 0;
  for (const char* p = name; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(*p - '0');
    if (v > UINT32_MAX) return false;
  }
  pid = static_cast<std::uint32_t>(v);
  return true;
}

class LinuxProcessTable final : public ProcessTable {
 public:
  LinuxProcessTable() : page_size_(static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE))) {}
  ~LinuxProcessTable() override {
    if (proc_) closedir(proc_);
  }

  void refresh() override {
    if (!proc_) proc_ = opendir("/proc");
    if (!proc_) {
      entries_.clear();
      meta_.clear();
      return;
    }
    rewinddir(proc_);
    for (auto& m : meta_) m.seen = false;
    fresh_.clear();
    const int proc_fd = dirfd(proc_);
    while (dirent* d = readdir(proc_)) {
      std::uint32_t pid = 0;
      if (!is_pid_name(d->d_name, pid)) continue;
      char path[32];
      join_name(path, d->d_name, "/stat");
      auto stat = read_small_file(proc_fd, path, buffer_);
      StatFields f;
      if (!stat || !parse_stat(*stat, f)) continue;  // ended while being read
      const std::uint64_t memory = f.rss_pages * page_size_;
      const std::size_t i = static_cast<std::size_t>(find_by_pid(entries_, pid) - entries_.begin());
      if (i < entries_.size() && entries_[i].pid == pid && meta_[i].start_time == f.start_time) {
        meta_[i].seen = true;
        entries_[i].memory = memory;
        if (meta_[i].comm != f.comm) set_name(entries_[i].name, meta_[i].comm, f.comm);  // renamed by exec
        continue;
      }
      // A pid that was reused stays unseen, so its old entry goes.
      Fresh n;
      n.entry.pid = pid;
      n.entry.memory = memory;
      set_name(n.entry.name, n.meta.comm, f.comm);
      n.meta.start_time = f.start_time;
      n.meta.seen = true;
      n.entry.path = exe_path(proc_fd, d->d_name);
      fresh_.push_back(std::move(n));
    }
    keep_seen(entries_, meta_, [](Meta&) {});
    if (!fresh_.empty()) add_fresh(entries_, meta_, fresh_);
  }

  std::span<const ProcessEntry> entries() const override { return entries_; }

  const ProcessEntry* find(std::uint32_t pid) const override {
    auto it = find_by_pid(entries_, pid);
    return it != entries_.end() && it->pid == pid ? &*it : nullptr;
  }

 private:
  struct Meta {
    std::string comm;  // the raw bytes, to notice a change without decoding
    std::uint64_t start_time = 0;
    bool seen = false;
  };
  struct Fresh {
    ProcessEntry entry;
    Meta meta;
  };

  static void join_name(char (&out)[32], const char* pid, const char* tail) {
    std::size_t n = 0;
    for (const char* p = pid; *p && n < 20; ++p) out[n++] = *p;
    for (const char* p = tail; *p && n < 31; ++p) out[n++] = *p;
    out[n] = '\0';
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
    join_name(path, pid, "/exe");
    char target[PATH_MAX];
    const ssize_t n = readlinkat(proc_fd, path, target, sizeof target);
    // Kernel threads have none; another user's processes refuse it unless we are root.
    if (n <= 0) return {};
    return text::utf8_lossy(std::string_view(target, static_cast<std::size_t>(n)));
  }

  const std::uint64_t page_size_;
  DIR* proc_ = nullptr;
  std::vector<ProcessEntry> entries_;  // sorted by pid
  std::vector<Meta> meta_;             // beside entries_
  std::vector<Fresh> fresh_;
  std::vector<char> buffer_ = std::vector<char>(4096);
};

class LinuxProcesses final : public Processes {
 public:
  std::unique_ptr<ProcessTable> new_table() override { return std::make_unique<LinuxProcessTable>(); }

  std::optional<std::string> name_of(std::uint32_t pid) override {
    std::vector<char> buffer(4096);
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    auto stat = read_small_file(AT_FDCWD, path.c_str(), buffer);
    StatFields f;
    if (!stat || !parse_stat(*stat, f)) return std::nullopt;
    return text::utf8_lossy(f.comm);
  }

  std::uint32_t current_pid() override { return static_cast<std::uint32_t>(getpid()); }

  Result<CommandOutput> end(std::uint32_t pid) override {
    // kill() reads 0 as "our process group" and a negative number as a group: neither is a pid.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return os_error(ESRCH);
    if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) return os_error(errno);
    return CommandOutput{};
  }
};

}  // namespace

std::unique_ptr<Processes> make_system_processes(CommandRunner&) { return std::make_unique<LinuxProcesses>(); }

}  // namespace durvo::os
