/*
 * Tests for how RegistryValue encodes strings and numbers into registry bytes, and for the helpers
 * that read text and numbers back, including from malformed data. MemoryRegistry, the in-memory
 * double, is checked for case-insensitive names that keep their first spelling, ordered listings,
 * injected per-key failures and concurrent use. A contract suite runs the same checks on every
 * Registry kind, the double always and the system registry on Windows under a test key that is
 * deleted before and after. Elsewhere the system registry reports not found for everything.
 */
#include <algorithm>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "os/errors.h"
#include "support/memory_registry.h"
#include "os/registry.h"

namespace durvo::os {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes the type and bytes as they stand, with no encoding, so decoding can be fed malformed data.
RegistryValue raw(RegType t, Bytes data) { return RegistryValue{static_cast<std::uint32_t>(t), std::move(data)}; }

// Strings are stored as UTF-16LE with a terminating NUL, so "a" plus a two-byte UTF-8 letter gives
// 'a',0, 0xE9,0, 0,0. A four-byte UTF-8 character becomes a surrogate pair, two code units. Each
// multi-string item is NUL-terminated and a final NUL ends the list, so an empty list is 4 zero
// bytes. dword and qword are little-endian.
TEST(RegistryValue, ConstructorsWriteRegistryBytes) {
  EXPECT_EQ(RegistryValue::string("a\xC3\xA9").data, (Bytes{'a', 0, 0xE9, 0, 0, 0}));
  EXPECT_EQ(RegistryValue::string("x", RegType::ExpandString).type, 2u);
  EXPECT_EQ(RegistryValue::string("\xF0\x9F\x98\x80").data, (Bytes{0x3D, 0xD8, 0x00, 0xDE, 0, 0}));
  EXPECT_EQ(RegistryValue::multi_string({"a", "bc"}).data, (Bytes{'a', 0, 0, 0, 'b', 0, 'c', 0, 0, 0, 0, 0}));
  EXPECT_EQ(RegistryValue::multi_string({}).data, (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(RegistryValue::dword(0x01020304), raw(RegType::Dword, {4, 3, 2, 1}));
  EXPECT_EQ(RegistryValue::qword(0x0102030405060708ull), raw(RegType::Qword, {8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(RegistryValue::binary({9, 8}), raw(RegType::Binary, {9, 8}));
}

// Only the string, expand-string and multi-string types give text. An odd last byte is dropped,
// every trailing NUL is trimmed but an inner NUL is kept, and an unpaired surrogate becomes
// U+FFFD. Multi-string items are joined with newlines, and an empty inner item shows as a blank
// line.
TEST(RegistryValue, Text) {
  struct Case {
    RegistryValue value;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {RegistryValue::string("C:\\Program Files\\app.exe --x"), "C:\\Program Files\\app.exe --x"},
      {RegistryValue::string("%SystemRoot%\\x", RegType::ExpandString), "%SystemRoot%\\x"},
      {RegistryValue::string("\xE2\x9C\x93 \xF0\x9F\x98\x80"), "\xE2\x9C\x93 \xF0\x9F\x98\x80"},
      {raw(RegType::String, {}), ""},
      {raw(RegType::String, {'h', 0, 'i', 0, 'x'}), "hi"},                  // odd last byte
      {raw(RegType::String, {'a', 0, 0, 0, 0, 0, 0, 0}), "a"},              // every trailing NUL
      {raw(RegType::String, {'a', 0, 0, 0, 'b', 0}), std::string("a\0b", 3)},  // inner NUL stays
      {raw(RegType::String, {0x00, 0xD8, 'a', 0}), "\xEF\xBF\xBD" "a"},      // unpaired surrogate
      {RegistryValue::multi_string({"1.1.1.1", "8.8.8.8"}), "1.1.1.1\n8.8.8.8"},
      {raw(RegType::MultiString, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}), "a\nb"},
      {raw(RegType::MultiString, {'a', 0, 0, 0, 0, 0, 'b', 0, 0, 0, 0, 0}), "a\n\nb"},
      {RegistryValue::dword(5), std::nullopt},
      {RegistryValue::binary({'a', 0}), std::nullopt},
      {raw(RegType::None, {'a', 0}), std::nullopt},
      {RegistryValue{99, {'a', 0}}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(registry_value_text(c.value), c.text) << "type " << c.value.type << ", " << c.value.data.size()
                                                     << " bytes";
  }
}

// A number comes only from a dword of exactly 4 bytes or a qword of exactly 8; other sizes and
// other types give nullopt.
TEST(RegistryValue, Number) {
  EXPECT_EQ(registry_value_number(RegistryValue::dword(0xDEADBEEF)), 0xDEADBEEFu);
  EXPECT_EQ(registry_value_number(RegistryValue::qword(0xFFFFFFFF00000001ull)), 0xFFFFFFFF00000001ull);
  EXPECT_EQ(registry_value_number(raw(RegType::Dword, {1, 2, 3})), std::nullopt);
  EXPECT_EQ(registry_value_number(raw(RegType::Dword, {1, 2, 3, 4, 5, 6, 7, 8})), std::nullopt);
  EXPECT_EQ(registry_value_number(raw(RegType::Qword, {1, 2, 3, 4})), std::nullopt);
  EXPECT_EQ(registry_value_number(RegistryValue::string("1")), std::nullopt);
  EXPECT_EQ(registry_value_number(raw(RegType::Binary, {1, 0, 0, 0})), std::nullopt);
}

constexpr auto HKCU = RegRoot::CurrentUser;
constexpr auto HKLM = RegRoot::LocalMachine;
const char* const kRun = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The double returns this exact text, while expect_missing checks only the code suffix, since
// system texts differ.
void expect_not_found(const Error& e) {
  EXPECT_TRUE(is_not_found(e)) << e.text;
  EXPECT_EQ(e.os_code, 2);
  EXPECT_EQ(e.text, "The system cannot find the file specified. (os error 2)");
}

// Key paths and value names match whatever their case. Overwriting through another spelling keeps
// the first spelling and the value's place in the listing.
TEST(MemoryRegistry, SetGetDeleteWithCaseInsensitiveNames) {
  MemoryRegistry reg;
  ASSERT_TRUE(reg.set_value(HKCU, kRun, "Tool", RegistryValue::string("a.exe")).ok());
  auto got = reg.get_value(HKCU, "SOFTWARE\\microsoft\\WINDOWS\\currentversion\\run", "TOOL");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(registry_value_text(*got), "a.exe");

  // The roots are separate trees.
  expect_not_found(reg.get_value(HKLM, kRun, "Tool").error_info());

  // Overwriting under another spelling keeps the first spelling and the position.
  ASSERT_TRUE(reg.set_value(HKCU, kRun, "Other", RegistryValue::dword(1)).ok());
  ASSERT_TRUE(reg.set_value(HKCU, kRun, "TOOL", RegistryValue::string("b.exe")).ok());
  auto values = reg.values(HKCU, kRun);
  ASSERT_TRUE(values.ok());
  ASSERT_EQ(values->size(), 2u);
  EXPECT_EQ((*values)[0].first, "Tool");
  EXPECT_EQ((*values)[0].second, RegistryValue::string("b.exe"));
  EXPECT_EQ((*values)[1].first, "Other");

  ASSERT_TRUE(reg.delete_value(HKCU, kRun, "tool").ok());
  expect_not_found(reg.get_value(HKCU, kRun, "Tool").error_info());
  // Deleting a value that is already gone is itself not found.
  expect_not_found(reg.delete_value(HKCU, kRun, "Tool").error_info());
  ASSERT_EQ(reg.values(HKCU, kRun)->size(), 1u);
}

// Values list in insertion order, the empty (default) name included. Subkeys keep the spelling
// they were first created with and list in case-insensitive order, so beta comes before Gamma. A
// key with no values lists as empty, not as an error.
TEST(MemoryRegistry, ValuesKeepInsertionOrderAndSubkeysTheirSpelling) {
  MemoryRegistry reg;
  for (const char* name : {"zeta", "Alpha", "mid", ""}) {
    ASSERT_TRUE(reg.set_value(HKLM, "Top\\Vals", name, RegistryValue::dword(7)).ok());
  }
  auto values = reg.values(HKLM, "Top\\Vals");
  ASSERT_TRUE(values.ok());
  std::vector<std::string> names;
  for (const auto& [name, v] : *values) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"zeta", "Alpha", "mid", ""}));

  reg.create_key(HKLM, "Top\\beta\\Deep");
  reg.create_key(HKLM, "top\\BETA");  // the existing key, not a second one
  reg.create_key(HKLM, "Top\\Gamma");
  auto subs = reg.subkeys(HKLM, "TOP");
  ASSERT_TRUE(subs.ok());
  EXPECT_EQ(*subs, (std::vector<std::string>{"beta", "Gamma", "Vals"}));
  EXPECT_EQ(*reg.subkeys(HKLM, "Top\\Beta"), std::vector<std::string>{"Deep"});
  EXPECT_TRUE(reg.values(HKLM, "Top\\Gamma")->empty());
}

TEST(MemoryRegistry, FailedKeyFailsEveryOpenWithItsCode) {
  MemoryRegistry reg;
  ASSERT_TRUE(reg.set_value(HKLM, "Locked", "v", RegistryValue::dword(1)).ok());
  ASSERT_TRUE(reg.set_value(HKLM, "Locked\\Child", "v", RegistryValue::dword(1)).ok());
  // The failure is looked up by key without regard to case. It hits each operation on that exact
  // key, but not on its child.
  reg.fail_key(HKLM, "LOCKED", 5);
  const Error denied = os_error(5);
  auto check = [&](const Error& e) {
    EXPECT_EQ(e.os_code, 5);
    EXPECT_EQ(e.text, denied.text);
    EXPECT_FALSE(is_not_found(e));
  };
  check(reg.subkeys(HKLM, "Locked").error_info());
  check(reg.values(HKLM, "Locked").error_info());
  check(reg.get_value(HKLM, "Locked", "v").error_info());
  check(reg.set_value(HKLM, "Locked", "v", RegistryValue::dword(2)).error_info());
  check(reg.delete_value(HKLM, "Locked", "v").error_info());
  EXPECT_TRUE(reg.get_value(HKLM, "Locked\\Child", "v").ok());

  // A key that did not exist yet fails the same way.
  reg.fail_key(HKCU, "Nowhere", 1018);
  EXPECT_EQ(reg.values(HKCU, "Nowhere").error_info().os_code, 1018);
}

// Four threads, two per key (t % 2), each write 300 distinct names, so each key ends with 600
// values. An ASSERT inside a lambda returns only from that lambda.
TEST(MemoryRegistry, ConcurrentWritersAndReaders) {
  MemoryRegistry reg;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&reg, t] {
      const std::string key = "Shared\\K" + std::to_string(t % 2);
      for (int i = 0; i < 300; ++i) {
        const std::string name = std::to_string(t) + "-" + std::to_string(i);
        ASSERT_TRUE(reg.set_value(HKCU, key, name, RegistryValue::dword(static_cast<std::uint32_t>(i))).ok());
        ASSERT_EQ(registry_value_number(*reg.get_value(HKCU, key, name)), static_cast<std::uint64_t>(i));
        ASSERT_TRUE(reg.subkeys(HKCU, "Shared").ok());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(reg.values(HKCU, "Shared\\K0")->size(), 600u);
  EXPECT_EQ(reg.values(HKCU, "Shared\\K1")->size(), 600u);
}

// What every Registry does, the double and the system's alike (on Windows: the Wine prefix's, or
// Windows', below a key the test owns and removes), so that the double cannot drift from it.
struct RegistryKind {
  const char* what;
  // Called once per test instance, so every test starts from a new Registry.
  std::function<std::unique_ptr<Registry>()> make;
  bool system = false;  // cleaned up below kBase before and after
};

// The system's own message text differs between systems; its code and the not-found test do not.
void expect_missing(const Error& e) {
  EXPECT_TRUE(is_not_found(e)) << e.text;
  EXPECT_EQ(e.os_code, 2);
  EXPECT_NE(e.text.find("(os error 2)"), std::string::npos) << e.text;
}

// SetUp clears any tree left by an earlier run and ignores the result. TearDown deletes the tree
// again, then checks through the tested registry that kBase is gone.
class RegistryContract : public ::testing::TestWithParam<RegistryKind> {
 protected:
  static constexpr const char* kBase = "Software\\durvo-test";
  void SetUp() override {
    if (GetParam().system) (void)delete_system_registry_tree(HKCU, kBase);
  }
  void TearDown() override {
    if (!GetParam().system) return;
    Status removed = delete_system_registry_tree(HKCU, kBase);
    EXPECT_TRUE(removed.ok() || is_not_found(removed.error_info())) << removed.error();
    EXPECT_TRUE(is_not_found(reg->subkeys(HKCU, kBase).error_info()));
  }
  std::unique_ptr<Registry> reg = GetParam().make();
};

// The 200000-byte binary and the 600-character name are larger than the first name buffer, so a
// read longer than that first try is exercised. The empty name is the key's default value. Both
// listings are sorted by name, so the check does not rely on the order in which values are listed.
TEST_P(RegistryContract, ValuesComeBackByteExactUnderAnySpellingOfTheirNames) {
  const std::string key = std::string(kBase) + "\\Values";
  Bytes big(200000);
  // i*7 truncated to a byte gives varied bytes, so a shifted or cut-off copy would not compare
  // equal.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  const std::string long_name(600, 'n');  // beyond the first name buffer
  const std::vector<std::pair<std::string, RegistryValue>> written = {
      {"Text", RegistryValue::string("C:\\Program Files\\x.exe \xE2\x9C\x93")},
      {"Expand", RegistryValue::string("%SystemRoot%\\y", RegType::ExpandString)},
      {"Multi", RegistryValue::multi_string({"1.1.1.1", "::1"})},
      {"Dword", RegistryValue::dword(0x80000001)},
      {"Qword", RegistryValue::qword(0x123456789ABCDEFull)},
      {"Empty", RegistryValue::binary({})},
      {"Big", RegistryValue::binary(big)},
      {long_name, RegistryValue::string("long")},
      {"", RegistryValue::string("default")},
  };
  for (const auto& [name, value] : written) ASSERT_TRUE(reg->set_value(HKCU, key, name, value).ok()) << name;

  for (const auto& [name, value] : written) {
    auto got = reg->get_value(HKCU, key, name);
    ASSERT_TRUE(got.ok()) << name << ": " << got.error();
    EXPECT_EQ(*got, value) << name;
  }
  EXPECT_EQ(registry_value_text(*reg->get_value(HKCU, "SOFTWARE\\DURVO-TEST\\values", "MULTI")), "1.1.1.1\n::1");

  auto listed = reg->values(HKCU, key);
  ASSERT_TRUE(listed.ok()) << listed.error();
  auto sorted = [](std::vector<std::pair<std::string, RegistryValue>> v) {
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return v;
  };
  EXPECT_EQ(sorted(*listed), sorted(written));

  // Writing under another spelling replaces the value; it is still one value.
  ASSERT_TRUE(reg->set_value(HKCU, key, "TEXT", RegistryValue::string("other")).ok());
  EXPECT_EQ(registry_value_text(*reg->get_value(HKCU, key, "text")), "other");
  EXPECT_EQ(reg->values(HKCU, key)->size(), written.size());

  const std::string_view asked[] = {"dword", "missing", "EMPTY"};
  // One optional comes back per asked name, in asked order and matched without regard to case. A
  // missing value is nullopt rather than an error.
  auto named = reg->named_values(HKCU, key, asked);
  ASSERT_TRUE(named.ok()) << named.error();
  EXPECT_EQ(*named, (std::vector<std::optional<RegistryValue>>{RegistryValue::dword(0x80000001), std::nullopt,
                                                                RegistryValue::binary({})}));

  ASSERT_TRUE(reg->set_value(HKCU, std::string(kBase) + "\\Other\\Deep", "v", RegistryValue::dword(1)).ok());
  auto subs = reg->subkeys(HKCU, kBase);
  ASSERT_TRUE(subs.ok()) << subs.error();
  std::sort(subs->begin(), subs->end());
  EXPECT_EQ(*subs, (std::vector<std::string>{"Other", "Values"}));

  ASSERT_TRUE(reg->delete_value(HKCU, key, "Dword").ok());
  auto gone = reg->get_value(HKCU, key, "dword");
  ASSERT_FALSE(gone.ok());
  expect_missing(gone.error_info());
  expect_missing(reg->delete_value(HKCU, key, "Dword").error_info());
}

TEST_P(RegistryContract, MissingKeysAndValuesAreNotFound) {
  const std::string missing = std::string(kBase) + "\\Missing";
  ASSERT_TRUE(reg->set_value(HKCU, kBase, "here", RegistryValue::dword(1)).ok());
  expect_missing(reg->subkeys(HKCU, missing).error_info());
  expect_missing(reg->values(HKCU, missing).error_info());
  expect_missing(reg->get_value(HKCU, missing, "x").error_info());
  expect_missing(reg->get_value(HKCU, kBase, "x").error_info());
  expect_missing(reg->delete_value(HKCU, missing, "x").error_info());
  const std::string_view asked[] = {"x"};
  // A missing key, unlike a missing value, fails the whole call.
  expect_missing(reg->named_values(HKCU, missing, asked).error_info());
}

std::vector<RegistryKind> registry_kinds() {
  std::vector<RegistryKind> kinds{{"Memory", [] { return std::make_unique<MemoryRegistry>(); }}};
#ifdef _WIN32
  kinds.push_back({"System", [] { return make_system_registry(); }, true});
#endif
  return kinds;
}

// Each instance takes its name from `what`, so Memory and System show as separate tests.
INSTANTIATE_TEST_SUITE_P(Kinds, RegistryContract, ::testing::ValuesIn(registry_kinds()),
                         [](const ::testing::TestParamInfo<RegistryKind>& info) { return info.param.what; });

#ifdef _WIN32

TEST(SystemRegistry, DeletingTheWholeRootIsRefused) {
  // An empty path would name the whole root, and it must be refused.
  EXPECT_FALSE(delete_system_registry_tree(HKCU, "").ok());
}

TEST(SystemRegistry, ReadsMachineKeys) {
  auto subs = make_system_registry()->subkeys(HKLM, "SOFTWARE");
  ASSERT_TRUE(subs.ok()) << subs.error();
  EXPECT_NE(std::find(subs->begin(), subs->end(), "Microsoft"), subs->end());
}

#else

// Without the system registry, each call fails as not found, writes included.
TEST(SystemRegistry, EverythingIsNotFound) {
  auto reg = make_system_registry();
  EXPECT_TRUE(is_not_found(reg->subkeys(HKLM, "SOFTWARE").error_info()));
  EXPECT_TRUE(is_not_found(reg->values(HKCU, kRun).error_info()));
  EXPECT_TRUE(is_not_found(reg->get_value(HKCU, kRun, "x").error_info()));
  EXPECT_TRUE(is_not_found(reg->set_value(HKCU, kRun, "x", RegistryValue::dword(1)).error_info()));
  EXPECT_TRUE(is_not_found(reg->delete_value(HKCU, kRun, "x").error_info()));
}

#endif

}  // namespace
}  // namespace durvo::os
