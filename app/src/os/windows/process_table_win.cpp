// The process table from the system's process snapshot (Toolhelp). Each entry keeps a handle to
// its process: memory is read through it at every refresh, the image path once, and while the
// handle is open Windows gives the pid to no other process, so a pid in the snapshot that we hold
// a live handle for is the same process.

#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>

#include "os/errors.h"
#include "os/process_entries.h"
#include "os/process_table.h"
#include "os/windows/handle.h"
#include "os/windows/wide.h"

namespace durvo::os {

namespace {

// Walks every process of one snapshot: fn(const PROCESSENTRY32W&). False: no snapshot.
template <class F>
bool each_process(F fn) {
  UniqueHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return false;
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  for (BOOL more = Process32FirstW(snap.get(), &pe); more; more = Process32NextW(snap.get(), &pe)) fn(pe);
  return true;
}

HANDLE open_process(DWORD pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ | SYNCHRONIZE, FALSE, pid);
  if (!h) h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
  return h;
}

std::uint64_t working_set(HANDLE h) {
  if (!h) return 0;
  PROCESS_MEMORY_COUNTERS pmc{};
  pmc.cb = sizeof pmc;
  if (!GetProcessMemoryInfo(h, &pmc, sizeof pmc)) return 0;
  return pmc.WorkingSetSize;
}

std::string image_path(HANDLE h) {
  if (!h) return {};
  std::wstring buf(1024, L'\0');
  for (;;) {
    DWORD size = static_cast<DWORD>(buf.size());
    if (QueryFullProcessImageNameW(h, 0, buf.data(), &size)) return narrow(std::wstring_view(buf.data(), size));
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || buf.size() >= 32768) return {};
    buf.resize(buf.size() * 2);
  }
}

bool has_ended(HANDLE h) { return h && WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

class WinProcessTable final : public ProcessTable {
 public:
  void refresh() override {
    for (auto& m : meta_) m.seen = false;
    const bool read = each_process([&](const PROCESSENTRY32W& pe) {
      const std::uint32_t pid = pe.th32ProcessID;
      const std::wstring_view exe(pe.szExeFile);
      const std::size_t i = static_cast<std::size_t>(find_by_pid(entries_, pid) - entries_.begin());
      if (i < entries_.size() && entries_[i].pid == pid && !has_ended(meta_[i].handle.get()) && meta_[i].exe == exe) {
        meta_[i].seen = true;
        entries_[i].memory = working_set(meta_[i].handle.get());
        return;
      }
      Fresh n;
      n.entry.pid = pid;
      n.meta.exe.assign(exe);
      n.entry.name = narrow(exe);
      if (pid != 0) n.meta.handle.reset(open_process(pid));
      n.entry.memory = working_set(n.meta.handle.get());
      n.entry.path = image_path(n.meta.handle.get());
      n.meta.seen = true;
      fresh_.push_back(std::move(n));
    });
    if (!read) {  // keep what we know rather than show an empty table
      for (auto& m : meta_) m.seen = true;
      return;
    }
    keep_seen(entries_, meta_, [](Meta& m) { m.handle.reset(); });
    if (!fresh_.empty()) add_fresh(entries_, meta_, fresh_);
  }

  std::span<const ProcessEntry> entries() const override { return entries_; }

  const ProcessEntry* find(std::uint32_t pid) const override {
    auto it = find_by_pid(entries_, pid);
    return it != entries_.end() && it->pid == pid ? &*it : nullptr;
  }

 private:
  struct Meta {
    std::wstring exe;
    UniqueHandle handle;
    bool seen = false;
  };
  struct Fresh {
    ProcessEntry entry;
    Meta meta;
  };

  std::vector<ProcessEntry> entries_;  // sorted by pid
  std::vector<Meta> meta_;
  std::vector<Fresh> fresh_;
};

class WinProcesses final : public Processes {
 public:
  explicit WinProcesses(CommandRunner& runner) : runner_(runner) {}

  std::unique_ptr<ProcessTable> new_table() override { return std::make_unique<WinProcessTable>(); }

  std::optional<std::string> name_of(std::uint32_t pid) override {
    std::optional<std::string> name;
    each_process([&](const PROCESSENTRY32W& pe) {
      if (!name && pe.th32ProcessID == pid) name = narrow(pe.szExeFile);
    });
    return name;
  }

  std::uint32_t current_pid() override { return GetCurrentProcessId(); }

  Result<CommandOutput> end(std::uint32_t pid) override {
    return runner_.run("taskkill", {"/F", "/PID", std::to_string(pid)});
  }

 private:
  CommandRunner& runner_;
};

}  // namespace

std::unique_ptr<Processes> make_system_processes(CommandRunner& runner) {
  return std::make_unique<WinProcesses>(runner);
}

}  // namespace durvo::os
