#include "os/memory.h"

#include <windows.h>

#include <cstdint>

namespace durvo::os {

// Large pages need the "lock pages in memory" privilege and cannot be paged out: not for this.
void prefer_large_pages(void*, std::size_t) {}

void discard_pages(void* block, std::size_t bytes) {
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  const auto page = static_cast<std::uintptr_t>(info.dwPageSize);
  const auto begin = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
  const std::uintptr_t last = (begin + bytes) & ~(page - 1);
  if (last <= first) return;
  // The content is no longer of interest, so the pages are freed instead of written out; taking
  // them out of the working set (what unlocking pages that were never locked does) frees them now.
  void* const at = reinterpret_cast<void*>(first);
  if (VirtualAlloc(at, last - first, MEM_RESET, PAGE_READWRITE)) (void)VirtualUnlock(at, last - first);
}

void map_large_blocks_separately() {}

}  // namespace durvo::os
