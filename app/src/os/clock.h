#pragma once
// The core's one clock: whole Unix seconds.

#include <cstdint>

namespace durvo::os {

// Seconds since 1970-01-01 00:00 UTC; 0 for a clock set before 1970.
std::uint64_t unix_now_secs();

// The rule for a Windows FILETIME count (100 ns intervals since 1601-01-01).
constexpr std::uint64_t unix_secs_from_filetime(std::uint64_t count) {
  constexpr std::uint64_t epoch_1970 = 116'444'736'000'000'000ULL;
  return count < epoch_1970 ? 0 : (count - epoch_1970) / 10'000'000ULL;
}

}  // namespace durvo::os
