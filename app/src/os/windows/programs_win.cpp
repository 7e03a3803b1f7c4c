// Running programs on Windows: CreateProcessW without a console window, stdin from NUL, both output
// streams drained at once (stderr on a helper thread) so a chatty program cannot stall on a full pipe.

#include <windows.h>

#include <filesystem>
#include <thread>

#include "os/programs.h"
#include "os/errors.h"
#include "core/text.h"
#include "os/windows/handle.h"
#include "os/windows/wide.h"

namespace durvo::os {

namespace {

bool is_bare_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("\\/:") == std::string_view::npos;
}

bool ends_with_exe(std::string_view name) {
  if (name.size() < 4) return false;
  return text::ascii_lower(name.substr(name.size() - 4)) == ".exe";
}

void read_all(HANDLE pipe, std::string& sink) {
  char buf[65536];
  DWORD n = 0;
  // Ends with ERROR_BROKEN_PIPE once the child (and every copy of the write end) is gone.
  while (ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) sink.append(buf, n);
}

// Creates a pipe whose write end the child inherits and whose read end stays here.
bool make_output_pipe(UniqueHandle& read_end, UniqueHandle& write_end) {
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  if (!CreatePipe(read_end.out(), write_end.out(), &sa, 0)) return false;
  return SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0) != 0;
}

class SystemCommandRunner final : public CommandRunner {
 public:
  Result<CommandOutput> run(std::string_view program, const std::vector<std::string>& args) override {
    std::string path;
    if (is_bare_name(program)) {
      path = system_tool_path(program);
    } else if (std::filesystem::path(widen(program)).is_absolute()) {
      path = std::string(program);
    } else {
      return os_error(ERROR_FILE_NOT_FOUND);  // a relative path would depend on the current folder
    }

    UniqueHandle out_read, out_write, err_read, err_write;
    if (!make_output_pipe(out_read, out_write) || !make_output_pipe(err_read, err_write)) {
      return os_error(static_cast<int>(GetLastError()));
    }
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    UniqueHandle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                           nullptr));
    if (!nul.get()) return os_error(static_cast<int>(GetLastError()));

    // The child inherits exactly these three handles, not whatever else is inheritable right now
    // (another thread's pipes, which would then never see their end).
    HANDLE inherited[3] = {nul.get(), out_write.get(), err_write.get()};
    SIZE_T attr_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
    std::vector<std::uint8_t> attr_buf(attr_size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) {
      return os_error(static_cast<int>(GetLastError()));
    }
    struct AttrGuard {
      LPPROC_THREAD_ATTRIBUTE_LIST a;
      ~AttrGuard() { DeleteProcThreadAttributeList(a); }
    } attr_guard{attrs};
    if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof(inherited),
                                   nullptr, nullptr)) {
      return os_error(static_cast<int>(GetLastError()));
    }

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof(si);
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = nul.get();
    si.StartupInfo.hStdOutput = out_write.get();
    si.StartupInfo.hStdError = err_write.get();
    si.lpAttributeList = attrs;

    std::wstring app = widen(path);
    std::wstring cmd = widen(windows_command_line(path, args));
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                        nullptr, &si.StartupInfo, &pi)) {
      return os_error(static_cast<int>(GetLastError()));
    }
    UniqueHandle process(pi.hProcess);
    UniqueHandle thread(pi.hThread);
    // Only the child may hold the write ends now, or the reads below would never end.
    out_write.reset();
    err_write.reset();
    nul.reset();

    CommandOutput result;
    std::thread err_reader([&] { read_all(err_read.get(), result.stderr_bytes); });
    read_all(out_read.get(), result.stdout_bytes);
    err_reader.join();

    WaitForSingleObject(process.get(), INFINITE);
    DWORD code = 0;
    if (!GetExitCodeProcess(process.get(), &code)) return os_error(static_cast<int>(GetLastError()));
    result.exit_code = static_cast<std::int32_t>(code);
    return result;
  }
};

}  // namespace

std::string system_tool_path(std::string_view name) {
  if (!is_bare_name(name)) return {};
  std::wstring dir(MAX_PATH, L'\0');
  for (;;) {
    UINT n = GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
    if (n == 0) return {};
    if (n < dir.size()) {
      dir.resize(n);
      break;
    }
    dir.resize(n);  // n is the size needed, terminator included
  }
  std::string path = narrow(dir) + "\\" + std::string(name);
  if (!ends_with_exe(name)) path += ".exe";
  return path;
}

std::unique_ptr<CommandRunner> make_system_command_runner() { return std::make_unique<SystemCommandRunner>(); }

}  // namespace durvo::os
