// The bookkeeping both platforms' process tables share, driven by a scripted process list.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "os/process_table_base.h"

namespace durvo::os {
namespace {

// One process as the scripted list reports it. Its pid and image together decide whether a pid
// seen again is the same process.
struct Listed {
  std::uint32_t pid;
  std::string image;  // what tells two processes of one pid apart here
  std::uint64_t memory;
};

// The data the base keeps beside each entry. Each resource has a weak_ptr copy in
// ScriptedTable::resources, which lets the tests see when a record was destroyed.
struct Record {
  std::string image;
  std::shared_ptr<int> resource;  // stands for a handle the record owns
};

class ScriptedTable final : public ProcessTableBase<Record> {
 public:
  std::vector<Listed> listed;
  bool readable = true;
  int lookups = 0;  // paths looked up, once per new process
  std::vector<std::weak_ptr<int>> resources;

 private:
  // Returning false leaves the table untouched, as the unreadable case checks. A pid that is known
  // with the same image only gets its memory updated. A new pid, or a known pid with a different
  // image, falls through to add() and gets a fresh entry and record.
  bool scan() override {
    if (!readable) return false;
    for (const auto& p : listed) {
      if (auto k = known(p.pid, [&](const Record& r) { return r.image == p.image; })) {
        k.entry->memory = p.memory;
        continue;
      }
      auto& n = add(p.pid);
      n.entry.name = p.image;
      n.entry.memory = p.memory;
      // lookups counts each add(), so "path N" names the add that made an entry, and an unchanged
      // path proves that a known process was not added again.
      n.entry.path = "path " + std::to_string(++lookups);
      n.record.image = p.image;
      n.record.resource = std::make_shared<int>(0);
      resources.push_back(n.record.resource);
    }
    return true;
  }
};

using Row = std::tuple<std::uint32_t, std::string, std::uint64_t, std::string>;  // pid, name, memory, path

// Entries are flattened in the order entries() gives them. The expected rows show that order is
// ascending pid, whatever the listed order.
std::vector<Row> rows(const ProcessTable& t) {
  std::vector<Row> out;
  for (const auto& e : t.entries()) out.emplace_back(e.pid, e.name, e.memory, e.path);
  return out;
}

// All cases run in order against one table, so each refresh builds on the state the one before
// left. In the first case the adds happen in list order, 30, 10, 20, which gives paths 1, 2, 3. In
// the third case 40 is the fourth add, 20 with image e is the fifth, because its image differs
// from b, and 5 is the sixth; 10 is not listed and is dropped.
TEST(ProcessTableBase, KeepsKnownProcessesAndReplacesEndedAndReusedOnes) {
  struct Case {
    const char* what;
    std::vector<Listed> listed;
    bool readable;
    std::vector<Row> expected;
  };
  const Case cases[] = {
      {"the first list, in pid order whatever the system's order",
       {{30, "c", 3}, {10, "a", 1}, {20, "b", 2}},
       true,
       {{10, "a", 1, "path 2"}, {20, "b", 2, "path 3"}, {30, "c", 3, "path 1"}}},
      {"known processes: new memory, no new lookup",
       {{20, "b", 22}, {10, "a", 11}, {30, "c", 33}},
       true,
       {{10, "a", 11, "path 2"}, {20, "b", 22, "path 3"}, {30, "c", 33, "path 1"}}},
      {"10 ended, 20's pid reused, 5 and 40 new",
       {{40, "d", 4}, {20, "e", 5}, {30, "c", 3}, {5, "f", 6}},
       true,
       {{5, "f", 6, "path 6"}, {20, "e", 5, "path 5"}, {30, "c", 3, "path 1"}, {40, "d", 4, "path 4"}}},
      {"an unreadable list keeps the table",
       {},
       false,
       {{5, "f", 6, "path 6"}, {20, "e", 5, "path 5"}, {30, "c", 3, "path 1"}, {40, "d", 4, "path 4"}}},
      {"a readable empty list empties it", {}, true, {}},
  };
  ScriptedTable t;
  for (const auto& c : cases) {
    t.listed = c.listed;
    t.readable = c.readable;
    t.refresh();
    EXPECT_EQ(rows(t), c.expected) << c.what;
    for (const auto& [pid, name, memory, path] : c.expected) {
      const ProcessEntry* e = t.find(pid);
      ASSERT_NE(e, nullptr) << c.what << ": " << pid;
      EXPECT_EQ(e->name, name) << c.what;
    }
  }
  // Pid 10 left in the third case and never came back.
  EXPECT_EQ(t.find(10), nullptr);
  // Six adds were made: three in the first case and three in the third. The second case and the
  // unreadable one added nothing.
  EXPECT_EQ(t.lookups, 6);
  // Every record that went released what it held, the reused pid's old one included.
  for (std::size_t i = 0; i < t.resources.size(); ++i) EXPECT_TRUE(t.resources[i].expired()) << i;
}

// Dropping the middle entry destroys only its record. The records left stay paired with their own
// pids, so the third refresh finds 1 and 3 known, with paths unchanged and still three lookups.
TEST(ProcessTableBase, ARecordGoesWithItsEntry) {
  ScriptedTable t;
  t.listed = {{1, "a", 1}, {2, "b", 1}, {3, "c", 1}};
  t.refresh();
  t.listed = {{1, "a", 1}, {3, "c", 1}};
  t.refresh();
  ASSERT_EQ(t.resources.size(), 3u);
  EXPECT_FALSE(t.resources[0].expired());
  EXPECT_TRUE(t.resources[1].expired());
  EXPECT_FALSE(t.resources[2].expired());
  // The records moved along with their entries: 3 is still known as itself.
  t.listed = {{1, "a", 2}, {3, "c", 2}};
  t.refresh();
  EXPECT_EQ(rows(t), (std::vector<Row>{{1, "a", 2, "path 1"}, {3, "c", 2, "path 3"}}));
  EXPECT_EQ(t.lookups, 3);
}

}  // namespace
}  // namespace durvo::os
