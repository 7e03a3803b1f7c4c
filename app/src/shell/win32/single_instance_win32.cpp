// One running copy per user and session: the named mutex "Local\<instance>" marks the running
// copy, and a later start hands its arguments and working folder to that copy's message-only
// window as WM_COPYDATA (one JSON object), then exits.

#include "shell/win32/win32_shell_impl.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "os/process.h"
#include "os/windows/wide.h"

namespace durvo::shell::win32 {

namespace {

constexpr ULONG_PTR kHandOverTag = 0x44565231;  // "DVR1": a later start's arguments and folder

std::string hand_over_payload(const std::vector<std::string>& args, const std::string& cwd) {
  json::Writer w;
  w.begin_object().field("args", args).field("cwd", cwd).end_object();
  return w.take();
}

struct HandOver {
  std::vector<std::string> args;
  std::string cwd;
};

std::optional<HandOver> read_hand_over(std::string_view payload) {
  auto value = json::parse_strict(payload);
  if (!value) return std::nullopt;
  static constexpr json::FieldSpec fields[] = {{"args", true}, {"cwd", true}};
  HandOver out;
  auto set = [&](std::size_t i, const json::Value& v) -> Status {
    if (i == 0) {
      auto list = json::read_string_list(v);
      if (!list) return list.error_info();
      out.args = std::move(*list);
    } else {
      auto s = json::read_string(v);
      if (!s) return s.error_info();
      out.cwd = std::move(*s);
    }
    return {};
  };
  if (!json::read_record(*value, "struct HandOver", fields, set)) return std::nullopt;
  return out;
}

// Hands this start's arguments and folder to the running copy's window; false when it did not take
// them.
bool hand_over_to(HWND running) {
  std::string cwd;
  std::error_code ec;
  auto here = std::filesystem::current_path(ec);
  if (!ec) cwd = os::narrow(here.wstring());
  std::string payload = hand_over_payload(os::process_arguments(), cwd);

  // The running copy is about to show itself: let it take the foreground from this start.
  DWORD pid = 0;
  GetWindowThreadProcessId(running, &pid);
  if (pid) AllowSetForegroundWindow(pid);

  COPYDATASTRUCT copy{};
  copy.dwData = kHandOverTag;
  copy.cbData = static_cast<DWORD>(payload.size());
  copy.lpData = payload.data();
  DWORD_PTR answer = 0;
  LRESULT sent = SendMessageTimeoutW(running, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy), SMTO_ABORTIFHUNG,
                                     10000, &answer);
  return sent != 0 && answer == TRUE;
}

}  // namespace

Result<InstanceClaim> claim_instance(std::string_view instance_name) {
  const std::wstring mutex_name = L"Local\\" + os::widen(instance_name);
  const std::wstring loop_class = loop_class_name(instance_name);

  // A copy that is still starting may own the mutex before its window exists, and one that is
  // ending may still own it after its window is gone: look again for a while.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  HANDLE mutex = nullptr;
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    mutex = CreateMutexW(nullptr, FALSE, mutex_name.c_str());
    DWORD err = GetLastError();
    bool running = (mutex && err == ERROR_ALREADY_EXISTS) || (!mutex && err == ERROR_ACCESS_DENIED);
    if (!running) break;  // ours (or no mutex at all: then this start runs on its own)
    HWND other = FindWindowExW(HWND_MESSAGE, nullptr, loop_class.c_str(), nullptr);
    bool handed = other && hand_over_to(other);
    if (mutex) CloseHandle(mutex);
    mutex = nullptr;
    if (handed) return InstanceClaim{nullptr, true};
    if (std::chrono::steady_clock::now() >= deadline) {
      return make_error("Another copy of durvo Vorle is running but does not answer.");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return InstanceClaim{mutex, false};
}

LRESULT Win32Shell::received_copy(const COPYDATASTRUCT* copy) {
  if (!copy || copy->dwData != kHandOverTag || (copy->cbData && !copy->lpData)) return FALSE;
  auto hand_over = read_hand_over(std::string_view(static_cast<const char*>(copy->lpData), copy->cbData));
  if (!hand_over) return FALSE;
  post_work([this, h = std::move(*hand_over)]() mutable {
    if (config_.on_second_instance) config_.on_second_instance(std::move(h.args), std::move(h.cwd));
  });
  return TRUE;
}

}  // namespace durvo::shell::win32
