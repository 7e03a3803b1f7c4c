/*
 * Tests for the ChaCha20 block function, checked against published test vectors, and for
 * SeededRandom. Its output must be the consecutive keystream blocks from counter 0, however fill()
 * requests are split, and next_u64 must read those same bytes. Two default generators must differ,
 * and random_fill must fill from the system and accept an empty span.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "os/random.h"

namespace durvo::os {
namespace {

// Each byte becomes two lowercase hex digits, high nibble first.
std::string hex(std::span<const std::uint8_t> bytes) {
  std::string s;
  for (std::uint8_t b : bytes) {
    s += "0123456789abcdef"[b >> 4];
    s += "0123456789abcdef"[b & 15];
  }
  return s;
}

// Builds the 16-word input state: constant words in 0–3, the key as eight little-endian words in
// 4–11, the counter in 12 and the nonce as three little-endian words in 13–15. le turns bytes 01
// 02 03 04 into 0x04030201.
std::array<std::uint32_t, 16> state_for(const std::array<std::uint8_t, 32>& key, std::uint32_t counter,
                                        const std::array<std::uint8_t, 12>& nonce) {
  auto le = [](const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
  };
  std::array<std::uint32_t, 16> s{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) s[4 + i] = le(key.data() + 4 * i);
  s[12] = counter;
  for (int i = 0; i < 3; ++i) s[13 + i] = le(nonce.data() + 4 * i);
  return s;
}

// Key bytes 0, 1, …, 31.
std::array<std::uint8_t, 32> counting_key() {
  std::array<std::uint8_t, 32> key{};
  for (int i = 0; i < 32; ++i) key[i] = std::uint8_t(i);
  return key;
}

constexpr std::array<std::uint8_t, 12> rfc_nonce{0, 0, 0, 0x09, 0, 0, 0, 0x4a, 0, 0, 0, 0};

TEST(ChaCha20, BlockFunctionMatchesRfc8439Vectors) {
  struct Case {
    std::array<std::uint8_t, 32> key;
    std::uint32_t counter;
    std::array<std::uint8_t, 12> nonce;
    const char* keystream;
  };
  const Case cases[] = {
      // RFC 8439 section 2.3.2.
      {counting_key(), 1, rfc_nonce,
       "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
       "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e"},
      // RFC 8439 appendix A.1, test vector 1: all zero.
      {{}, 0, {},
       "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
       "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"},
  };
  for (const Case& c : cases) {
    std::array<std::uint8_t, 64> out{};
    chacha20_block(state_for(c.key, c.counter, c.nonce), out);
    EXPECT_EQ(hex(out), c.keystream);
  }
}

// The expected stream is 40 blocks with counters 0 to 39, 2560 bytes in all. The piece sizes below
// add up to 2560 as well, which the ASSERT after the loop checks.
TEST(SeededRandom, StreamIsConsecutiveBlocksWhateverTheChunking) {
  const auto key = counting_key();
  std::vector<std::uint8_t> expected;
  for (std::uint32_t counter = 0; counter < 40; ++counter) {
    std::array<std::uint8_t, 64> block{};
    chacha20_block(state_for(key, counter, rfc_nonce), block);
    expected.insert(expected.end(), block.begin(), block.end());
  }

  SeededRandom whole(key, rfc_nonce);
  std::vector<std::uint8_t> one(expected.size());
  whole.fill(one);
  EXPECT_EQ(hex(one), hex(expected));

  // Partial blocks, block-aligned runs after a partial one, runs over several blocks, and runs of
  // eight blocks or more (made eight at a time) from aligned and unaligned starts.
  SeededRandom pieces(key, rfc_nonce);
  std::vector<std::uint8_t> got(expected.size());
  std::size_t pos = 0;
  // Zero-length requests are mixed in; they must consume nothing.
  for (std::size_t n : {3, 61, 64, 1, 0, 130, 61, 512, 700, 3, 1024, 0, 1}) {
    pieces.fill(std::span(got).subspan(pos, n));
    pos += n;
  }
  ASSERT_EQ(pos, got.size());
  EXPECT_EQ(hex(got), hex(expected));

  SeededRandom words(key, rfc_nonce);
  std::uint64_t first = 0;
  // The first eight stream bytes are read little-endian: building from byte 7 down to byte 0
  // leaves expected[0] as the lowest byte.
  for (int i = 7; i >= 0; --i) first = first << 8 | expected[i];
  EXPECT_EQ(words.next_u64(), first);
}

TEST(SeededRandom, TwoGeneratorsDiffer) {
  SeededRandom a, b;
  std::array<std::uint8_t, 32> x{}, y{};
  a.fill(x);
  b.fill(y);
  EXPECT_NE(hex(x), hex(y));
  EXPECT_NE(a.next_u64(), b.next_u64());
}

// 64 zero bytes, or two equal fills, from a working system source would be vanishingly unlikely,
// so either would signal that nothing was filled.
TEST(RandomFill, FillsFromTheSystem) {
  std::array<std::uint8_t, 64> a{}, b{};
  random_fill(a);
  random_fill(b);
  EXPECT_TRUE(std::any_of(a.begin(), a.end(), [](std::uint8_t v) { return v != 0; }));
  EXPECT_NE(hex(a), hex(b));
  random_fill(std::span<std::uint8_t>());  // nothing asked, nothing done
}

}  // namespace
}  // namespace durvo::os
