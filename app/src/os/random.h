#pragma once
// Random bytes: straight from the system (BCryptGenRandom / getrandom), or from a fast generator
// seeded by it.

#include <array>
#include <cstdint>
#include <span>

namespace durvo::os {

void random_fill(std::span<std::uint8_t> out);  // the system's cryptographic generator

// The ChaCha20 block function (RFC 8439, 20 rounds): the 16-word input state gives 64 bytes of
// keystream.
void chacha20_block(const std::array<std::uint32_t, 16>& in, std::array<std::uint8_t, 64>& out);

// ChaCha20 keystream with a key from random_fill: fast, unpredictable bytes for bulk use.
class SeededRandom {
 public:
  SeededRandom();
  // A fixed key and nonce, block counter from 0: a reproducible stream (for tests).
  SeededRandom(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce);
  void fill(std::span<std::uint8_t> out);
  std::uint64_t next_u64();

 private:
  void refill();
  std::array<std::uint32_t, 16> state_{};
  std::array<std::uint8_t, 64> block_{};
  std::size_t used_ = 64;
};

}  // namespace durvo::os
