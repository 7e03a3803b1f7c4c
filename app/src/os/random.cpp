#include "os/random.h"

#include <algorithm>
#include <cstring>

namespace durvo::os {

namespace {

constexpr std::uint32_t rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

inline void quarter_round(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) {
  x[a] += x[b]; x[d] ^= x[a]; x[d] = rotl(x[d], 16);
  x[c] += x[d]; x[b] ^= x[c]; x[b] = rotl(x[b], 12);
  x[a] += x[b]; x[d] ^= x[a]; x[d] = rotl(x[d], 8);
  x[c] += x[d]; x[b] ^= x[c]; x[b] = rotl(x[b], 7);
}

std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

// "expand 32-byte k", the key, block counter 0, the nonce.
void init_state(std::array<std::uint32_t, 16>& s, const std::uint8_t* key, const std::uint8_t* nonce) {
  s[0] = 0x61707865;
  s[1] = 0x3320646e;
  s[2] = 0x79622d32;
  s[3] = 0x6b206574;
  for (int i = 0; i < 8; ++i) s[4 + i] = load_le32(key + 4 * i);
  s[12] = 0;
  for (int i = 0; i < 3; ++i) s[13 + i] = load_le32(nonce + 4 * i);
}

}  // namespace

void chacha20_block(const std::array<std::uint32_t, 16>& in, std::array<std::uint8_t, 64>& out) {
  std::array<std::uint32_t, 16> x = in;
  for (int i = 0; i < 10; ++i) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  for (int i = 0; i < 16; ++i) {
    std::uint32_t v = x[i] + in[i];
    out[4 * i] = std::uint8_t(v);
    out[4 * i + 1] = std::uint8_t(v >> 8);
    out[4 * i + 2] = std::uint8_t(v >> 16);
    out[4 * i + 3] = std::uint8_t(v >> 24);
  }
}

SeededRandom::SeededRandom() {
  std::array<std::uint8_t, 44> seed{};
  random_fill(seed);
  init_state(state_, seed.data(), seed.data() + 32);
  std::fill(seed.begin(), seed.end(), std::uint8_t{0});
}

SeededRandom::SeededRandom(std::span<const std::uint8_t, 32> key,
                           std::span<const std::uint8_t, 12> nonce) {
  init_state(state_, key.data(), nonce.data());
}

void SeededRandom::refill() {
  chacha20_block(state_, block_);
  // The counter carries into the first nonce word, so the stream does not repeat after 2^32 blocks.
  if (++state_[12] == 0) ++state_[13];
  used_ = 0;
}

void SeededRandom::fill(std::span<std::uint8_t> out) {
  std::size_t pos = 0;
  const std::size_t n = out.size();
  if (used_ < block_.size()) {
    std::size_t take = std::min(n, block_.size() - used_);
    std::memcpy(out.data(), block_.data() + used_, take);
    used_ += take;
    pos = take;
  }
  while (n - pos >= block_.size()) {
    refill();
    std::memcpy(out.data() + pos, block_.data(), block_.size());
    used_ = block_.size();
    pos += block_.size();
  }
  if (pos < n) {
    refill();
    std::memcpy(out.data() + pos, block_.data(), n - pos);
    used_ = n - pos;
  }
}

std::uint64_t SeededRandom::next_u64() {
  std::array<std::uint8_t, 8> b{};
  fill(b);
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

}  // namespace durvo::os
