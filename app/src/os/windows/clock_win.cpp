#include "os/clock.h"

#include <windows.h>

namespace durvo::os {

std::uint64_t unix_now_secs() {
  FILETIME ft{};
  GetSystemTimePreciseAsFileTime(&ft);
  return unix_secs_from_filetime(std::uint64_t(ft.dwHighDateTime) << 32 | ft.dwLowDateTime);
}

}  // namespace durvo::os
