#include "os/process.h"

#include <windows.h>
#include <shellapi.h>

#include "os/errors.h"
#include "os/windows/wide.h"

namespace durvo::os {

std::vector<std::string> process_arguments() {
  std::vector<std::string> out;
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (argv == nullptr) return out;
  out.reserve(count);
  // Lossy: an argument with an unpaired surrogate turns into U+FFFD and can never equal a flag.
  for (int i = 0; i < count; ++i) out.push_back(narrow(argv[i]));
  LocalFree(argv);
  return out;
}

std::optional<std::filesystem::path> current_exe_path() {
  // Long paths can exceed MAX_PATH; grow until the name fits (the API truncates silently).
  for (DWORD size = MAX_PATH; size <= 65536; size *= 2) {
    std::wstring buf(size, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), size);
    if (n == 0) return std::nullopt;
    if (n < size) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
  }
  return std::nullopt;
}

bool is_elevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD returned = 0;
  BOOL ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &returned);
  CloseHandle(token);
  return ok && elevation.TokenIsElevated != 0;
}

Status relaunch_elevated(std::string_view parameters) {
  std::optional<std::filesystem::path> exe = current_exe_path();
  if (!exe) return make_error(std::string(kOwnPathUnknownText));
  std::wstring params = widen(parameters);
  HINSTANCE result = ShellExecuteW(nullptr, L"runas", exe->c_str(), params.c_str(), nullptr,
                                   SW_SHOWNORMAL);
  const INT_PTR code = reinterpret_cast<INT_PTR>(result);
  if (code > 32) return {};
  // The last error says why (ERROR_CANCELLED for a declined prompt); the returned code otherwise.
  const DWORD last = GetLastError();
  return os_error(last != 0 ? static_cast<int>(last) : static_cast<int>(code));
}

Status start_detached(const std::filesystem::path& program, const std::filesystem::path& working_folder) {
  std::wstring app = program.wstring();
  std::wstring folder = working_folder.wstring();
  // No arguments: the command line is the quoted program path alone.
  std::wstring cmdline = L"\"" + app + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(app.c_str(), cmdline.data(), nullptr, nullptr, FALSE,
                      DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, folder.c_str(), &si, &pi)) {
    return os_error(static_cast<int>(GetLastError()));
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

}  // namespace durvo::os
