#pragma once
// One owner for every kind of Win32 handle: the type names the handle's closing call, and both of
// Win32's "no handle" values (NULL and INVALID_HANDLE_VALUE) count as empty.

#include <windows.h>
#include <winhttp.h>

#include <type_traits>
#include <utility>

namespace durvo::os {

template <class H, BOOL(WINAPI* Close)(H)>
class BasicHandle {
 public:
  BasicHandle() = default;
  explicit BasicHandle(H h) : h_(normalised(h)) {}
  BasicHandle(const BasicHandle&) = delete;
  BasicHandle& operator=(const BasicHandle&) = delete;
  BasicHandle(BasicHandle&& other) noexcept : h_(other.release()) {}
  BasicHandle& operator=(BasicHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~BasicHandle() { (void)close(); }

  H get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  // For a call that fills a handle in: the old one is closed first.
  H* out() {
    (void)close();
    return &h_;
  }
  H release() { return std::exchange(h_, nullptr); }
  void reset(H h = nullptr) {
    (void)close();
    h_ = normalised(h);
  }
  // false when the system reported a failure while closing (GetLastError tells which).
  bool close() {
    if (!h_) return true;
    return Close(std::exchange(h_, nullptr)) != 0;
  }

 private:
  static H normalised(H h) {
    if constexpr (std::is_same_v<H, HANDLE>) {
      if (h == INVALID_HANDLE_VALUE) return nullptr;
    }
    return h;
  }
  H h_ = nullptr;
};

using UniqueHandle = BasicHandle<HANDLE, CloseHandle>;             // kernel objects: files, pipes, processes
using InternetHandle = BasicHandle<HINTERNET, WinHttpCloseHandle>;  // WinHTTP sessions, connections, requests

}  // namespace durvo::os
