#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dns/domain_set.h"

namespace durvo {
namespace {

using Names = std::vector<std::string>;

Names listed(const DomainSet& set) { return Names(set.begin(), set.end()); }

TEST(DomainSet, InsertFindAndIterateInInsertionOrder) {
  DomainSet set;
  EXPECT_FALSE(set.contains("a.example"));
  EXPECT_EQ(set.find("a.example"), set.end());
  EXPECT_TRUE(set.insert("b.example").second);
  EXPECT_TRUE(set.insert("a.example").second);
  EXPECT_FALSE(set.insert("b.example").second);
  EXPECT_EQ(*set.insert("b.example").first, "b.example");
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.contains("a.example"));
  EXPECT_EQ(set.count("b.example"), 1u);
  EXPECT_EQ(*set.find("a.example"), "a.example");
  EXPECT_FALSE(set.contains("a.exampl"));
  EXPECT_FALSE(set.contains("a.example."));
  EXPECT_EQ(listed(set), (Names{"b.example", "a.example"}));
}

TEST(DomainSet, StoresAnyBytesAndLength) {
  const std::string with_nul("a\0b.example", 11);
  const Names names = {"", "x", std::string(127, 'a'), std::string(128, 'b'), std::string(20000, 'c'), with_nul,
                       "a\0c.example", "\xC3\xA4.example"};
  DomainSet set;
  for (const std::string& n : names) EXPECT_TRUE(set.insert(n).second) << n.size();
  EXPECT_EQ(listed(set), names);
  for (const std::string& n : names) EXPECT_TRUE(set.contains(n)) << n.size();
  EXPECT_FALSE(set.contains(std::string(129, 'b')));
  EXPECT_FALSE(set.contains(std::string("a\0d.example", 11)));
}

TEST(DomainSet, GrowsClearsCopiesAndCompares) {
  DomainSet set;
  Names names;
  for (int i = 0; i < 50000; ++i) names.push_back("n" + std::to_string(i * 7919) + ".example");
  for (const std::string& n : names) set.insert(n);
  ASSERT_EQ(set.size(), names.size());
  EXPECT_EQ(listed(set), names);
  for (const std::string& n : names) {
    ASSERT_TRUE(set.contains(n)) << n;
    ASSERT_FALSE(set.contains(n + "x")) << n;
  }

  DomainSet copy = set;
  copy.shrink_to_fit();
  EXPECT_EQ(copy, set);
  DomainSet reordered;
  for (auto it = names.rbegin(); it != names.rend(); ++it) reordered.insert(*it);
  EXPECT_EQ(reordered, set);
  reordered.insert("other.example");
  EXPECT_FALSE(reordered == set);

  set.clear();
  EXPECT_TRUE(set.empty());
  EXPECT_FALSE(set.contains(names[0]));
  EXPECT_EQ(set.begin(), set.end());
  set = {"a.example", "a.example", "b.example"};
  EXPECT_EQ(listed(set), (Names{"a.example", "b.example"}));

  swap(set, copy);
  EXPECT_EQ(set.size(), names.size());
  EXPECT_EQ(listed(copy), (Names{"a.example", "b.example"}));
}

}  // namespace
}  // namespace durvo
