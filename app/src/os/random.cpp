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

void store_le32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
  p[2] = std::uint8_t(v >> 16);
  p[3] = std::uint8_t(v >> 24);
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

// Several consecutive blocks at once, one block per vector lane (GCC's vector extensions), for
// bulk output: the same keystream as that many chacha20_block calls with the counter word going up
// by one each. The caller keeps the counter from wrapping inside a run.
// The vectors never cross a call: every helper is inlined, so the ABI note about passing 32-byte
// vectors without AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
// (GCC drops a vector attribute written on an alias template, so each width is spelled out.)
template <std::size_t N>
struct VectorOf;
template <>
struct VectorOf<4> {
  typedef std::uint32_t type __attribute__((vector_size(16)));
  typedef std::uint8_t bytes __attribute__((vector_size(16)));
};
template <>
struct VectorOf<8> {
  typedef std::uint32_t type __attribute__((vector_size(32)));
  typedef std::uint8_t bytes __attribute__((vector_size(32)));
};
template <std::size_t N>
using Lanes = typename VectorOf<N>::type;
static_assert(sizeof(Lanes<4>) == 16 && sizeof(Lanes<8>) == 32);

template <std::size_t N>
[[gnu::always_inline]] inline Lanes<N> rotl_lanes(Lanes<N> v, int n) {
  return (v << n) | (v >> (32 - n));
}

// Rotations by whole bytes as byte shuffles (one instruction where the target has one).
template <std::size_t N, int Bytes>
[[gnu::always_inline]] inline Lanes<N> rotl_bytes(Lanes<N> v) {
#ifdef __clang__
  return rotl_lanes<N>(v, 8 * Bytes);  // clang has no shuffle with a mask vector
#else
  using B = typename VectorOf<N>::bytes;
  B mask;
  for (std::size_t i = 0; i < 4 * N; ++i) mask[i] = static_cast<std::uint8_t>((i & ~3u) | ((i - Bytes) & 3u));
  return reinterpret_cast<Lanes<N>>(__builtin_shuffle(reinterpret_cast<B>(v), mask));
#endif
}

template <std::size_t N>
[[gnu::always_inline]] inline void quarter_round(Lanes<N>* x, int a, int b, int c, int d) {
  x[a] += x[b]; x[d] ^= x[a]; x[d] = rotl_bytes<N, 2>(x[d]);
  x[c] += x[d]; x[b] ^= x[c]; x[b] = rotl_lanes<N>(x[b], 12);
  x[a] += x[b]; x[d] ^= x[a]; x[d] = rotl_bytes<N, 1>(x[d]);
  x[c] += x[d]; x[b] ^= x[c]; x[b] = rotl_lanes<N>(x[b], 7);
}

template <std::size_t N>
[[gnu::always_inline]] inline void chacha20_blocks(const std::array<std::uint32_t, 16>& in, std::uint8_t* out) {
  Lanes<N> x[16], start[16];
  std::uint32_t offsets[N];
  for (std::size_t b = 0; b < N; ++b) offsets[b] = static_cast<std::uint32_t>(b);
  Lanes<N> counters;
  std::memcpy(&counters, offsets, sizeof counters);
  for (int i = 0; i < 16; ++i) start[i] = Lanes<N>{} + in[i];
  start[12] += counters;
  for (int i = 0; i < 16; ++i) x[i] = start[i];
  for (int i = 0; i < 10; ++i) {
    quarter_round<N>(x, 0, 4, 8, 12);
    quarter_round<N>(x, 1, 5, 9, 13);
    quarter_round<N>(x, 2, 6, 10, 14);
    quarter_round<N>(x, 3, 7, 11, 15);
    quarter_round<N>(x, 0, 5, 10, 15);
    quarter_round<N>(x, 1, 6, 11, 12);
    quarter_round<N>(x, 2, 7, 8, 13);
    quarter_round<N>(x, 3, 4, 9, 14);
  }
  // Lane b of word i is word i of block b: through memory, then out word by word in little-endian
  // order.
  alignas(32) std::uint32_t words[16][N];
  for (int i = 0; i < 16; ++i) {
    const Lanes<N> v = x[i] + start[i];
    std::memcpy(words[i], &v, sizeof v);
  }
  for (std::size_t b = 0; b < N; ++b) {
    for (int i = 0; i < 16; ++i) store_le32(out + 64 * b + 4 * i, words[i][b]);
  }
}

// SSE2, on every x86-64: four blocks.
void chacha20_blocks4(const std::array<std::uint32_t, 16>& in, std::uint8_t* out) { chacha20_blocks<4>(in, out); }

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// AVX2, where the processor has it: eight blocks in the time of four.
[[gnu::target("avx2")]] void chacha20_blocks8(const std::array<std::uint32_t, 16>& in, std::uint8_t* out) {
  chacha20_blocks<8>(in, out);
}

std::size_t wide_blocks(const std::array<std::uint32_t, 16>& in, std::uint8_t* out) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) {
    chacha20_blocks8(in, out);
    return 8;
  }
  chacha20_blocks4(in, out);
  return 4;
}
#else
std::size_t wide_blocks(const std::array<std::uint32_t, 16>& in, std::uint8_t* out) {
  chacha20_blocks4(in, out);
  return 4;
}
#endif

constexpr std::size_t kMostWideBlocks = 8;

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
  // Whole runs of blocks straight into the output, while the counter cannot wrap inside one.
  while (n - pos >= kMostWideBlocks * block_.size() && state_[12] <= 0xFFFFFFFFu - kMostWideBlocks + 1) {
    const std::size_t made = wide_blocks(state_, out.data() + pos);
    state_[12] += static_cast<std::uint32_t>(made);
    if (state_[12] == 0) ++state_[13];
    pos += made * block_.size();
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
