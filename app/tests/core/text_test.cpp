#include "core/text.h"

#include <gtest/gtest.h>

namespace durvo::text {
namespace {

#define R3 "\xEF\xBF\xBD"  // U+FFFD in UTF-8

TEST(Utf8, ValidationAndLossyDecoding) {
  struct Case {
    std::string bytes;
    std::string lossy;  // equal to bytes when they are valid
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"\x80", R3},
      {"a\xC3", "a" R3},
      {"\xC3(", R3 "("},
      {"\xC0\xAF", R3 R3},                  // overlong two-byte
      {"\xE0\x80\x80", R3 R3 R3},           // overlong three-byte: E0 cannot take 80
      {"\xED\xA0\x80", R3 R3 R3},           // surrogate
      {"\xF4\x90\x80\x80", R3 R3 R3 R3},    // above U+10FFFF
      {"\xF5\x80", R3 R3},
      {"\xF0\x9F\x98", R3},                 // truncated: one maximal subpart
      {"\xF0\x9F\x98x", R3 "x"},
      {"\xE2\x82\xF0\x9F\x98\x80", R3 "\xF0\x9F\x98\x80"},
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" R3 R3 R3 "b" R3 "c" R3 R3 "d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.lossy);
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
    EXPECT_EQ(utf8_to_utf16(c.bytes).has_value(), c.bytes == c.lossy);
    EXPECT_EQ(utf16_to_utf8(utf8_to_utf16_lossy(c.bytes)), c.lossy);
  }
}

TEST(Utf16, PairsAndLoneSurrogates) {
  EXPECT_EQ(utf8_to_utf16("a\xC3\xA9\xF0\x9F\x98\x80"), std::u16string(u"a\u00E9\U0001F600"));
  EXPECT_EQ(utf16_to_utf8(u"a\u00E9\U0001F600\uFFFF"), "a\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBF");
  struct Case {
    std::u16string units;
    std::string lossy;
  };
  const Case cases[] = {
      {u"x\xD800", "x" R3},
      {u"\xDC00\xD800", R3 R3},  // reversed pair
      {u"\xD83D\xD83D\xDE00", R3 "\xF0\x9F\x98\x80"},
      {u"\xDFFFy", R3 "y"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(utf16_to_utf8(c.units).has_value());
    EXPECT_EQ(utf16_to_utf8_lossy(c.units), c.lossy);
  }
}

TEST(ToLower, FullMappingWithSpecialCases) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"HeLLo-World.COM 09", "hello-world.com 09"},
      {"ΟΔΟΣ", "οδος"},
      {"Σ", "σ"},
      {"ΣΑΣ ΣΑΣ", "σας σας"},
      {"ΑΣΑ", "ασα"},
      {"ΑΣ.", "ας."},          // '.' is case-ignorable, nothing cased after it
      {"Α'Σ", "α'ς"},          // skipped backwards too
      {"ΑΣ'Α", "ασ'α"},
      {" Σ ", " σ "},
      {"ΣΣ", "σς"},
      {"1Σ", "1σ"},
      {"İSTANBUL", "i\xCC\x87stanbul"},
      {"ẞ STRASSE straße", "ß strasse straße"},
      {"ПРИВЕТ, Ёж", "привет, ёж"},
      {"Ǆǅǆ", "ǆǆǆ"},
      {"\xE2\x84\xAA\xE2\x84\xAB", "k\xC3\xA5"},   // Kelvin and Angstrom signs
      {"ⅫⒶ", "ⅻⓐ"},
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},     // Deseret, outside the BMP
      {"ĀāĂ", "āāă"},
      {"A\xFF\xC3" "B", "a" R3 R3 "b"},
      {"日本", "日本"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_lower(c.in), c.out) << c.in;
  }
}

TEST(Trim, UnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"\t\n\v\f\r x y \r\n", "x y"},
      {"\xE3\x80\x80" "a\xC2\xA0" "b\xC2\xA0", "a\xC2\xA0" "b"},                 // U+3000, U+00A0
      {"\xC2\x85\xE1\x9A\x80\xE2\x80\x8A" "x\xE2\x80\xA8\xE2\x80\xAF\xE2\x81\x9F", "x"},
      {"\xE2\x80\x8B" "x\xE2\x80\x8B", "\xE2\x80\x8B" "x\xE2\x80\x8B"},           // U+200B is not
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                                       // nor U+FEFF
      {"x\xA0", "x\xA0"},              // a lone continuation byte is not U+00A0
      {"x\x80\xC2\xA0", "x\x80"},
      {"\xE3\x80", "\xE3\x80"},
      {" \xE3\x80\x80 ", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim(c.in), c.out) << testing::PrintToString(c.in);
  }
  EXPECT_TRUE(is_white_space(U'\u0085'));
  EXPECT_TRUE(is_white_space(U'\u2000'));
  EXPECT_FALSE(is_white_space(U'\u180E'));
  EXPECT_FALSE(is_white_space(U'\u200B'));
}

}  // namespace
}  // namespace durvo::text
