#include "os/random.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace durvo::os {

void random_fill(std::span<std::uint8_t> out) {
  std::uint8_t* p = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(left, ULONG(-1)));
    NTSTATUS status = BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) {
      // Nothing sensible can go on without the system's generator.
      std::fprintf(stderr, "BCryptGenRandom failed: 0x%08lx\n", static_cast<unsigned long>(status));
      std::abort();
    }
    p += chunk;
    left -= chunk;
  }
}

}  // namespace durvo::os
