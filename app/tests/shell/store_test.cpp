#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/store.h"
#include "support/test_app.h"

namespace durvo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class StoreTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::filesystem::path file() const { return dir.path() / "data" / "settings.json"; }
  std::vector<std::string> folder_entries() const {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(file().parent_path())) names.push_back(e.path().filename().string());
    return names;
  }
};

TEST_F(StoreTest, MissingFileGivesAnEmptyStoreAndSaveWritesTheWholeObjectIndented) {
  Store store(file(), 1h);
  EXPECT_EQ(store.get("a"), std::nullopt);
  store.set("b", json{{"y", 1}, {"x", true}});
  store.set("a", "text");
  ASSERT_TRUE(store.save().ok());
  EXPECT_EQ(testing::read_text(file()), "{\n  \"a\": \"text\",\n  \"b\": {\n    \"x\": true,\n    \"y\": 1\n  }\n}");
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"settings.json"});  // no temporary file left
}

TEST_F(StoreTest, ContentThatIsNotAnObjectIsReplacedByTheFirstSave) {
  for (const char* content : {"[1,2]", "not json", "{\"a\":1,\"a\":2}"}) {
    testing::write_text(file(), content);
    Store store(file(), 1h);
    EXPECT_EQ(store.get("a"), std::nullopt) << content;
    store.set("k", 1);
    ASSERT_TRUE(store.save().ok());
    EXPECT_EQ(json::parse(testing::read_text(file())), (json{{"k", 1}})) << content;
  }
}

TEST_F(StoreTest, KeepsOtherKeysAndRewritesADeletedFile) {
  testing::write_text(file(), R"({"dns_backup":[{"name":"x"}],"session_state":"clean"})");
  Store store(file(), 1h);
  store.set("session_state", "running");
  ASSERT_TRUE(store.save().ok());
  std::filesystem::remove(file());
  ASSERT_TRUE(store.save().ok());
  auto saved = json::parse(testing::read_text(file()));
  EXPECT_EQ(saved["session_state"], "running");
  EXPECT_EQ(saved["dns_backup"][0]["name"], "x");
}

TEST_F(StoreTest, SavesByItselfAfterTheLastChange) {
  Store store(file(), 100ms);
  store.set("k", 42);
  for (int i = 0; i < 200 && !std::filesystem::exists(file()); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(std::filesystem::exists(file()));
  EXPECT_EQ(json::parse(testing::read_text(file()))["k"], 42);
}

TEST_F(StoreTest, PendingChangesAreWrittenWhenTheStoreCloses) {
  {
    Store store(file(), 1h);
    store.set("k", "v");
  }
  EXPECT_EQ(json::parse(testing::read_text(file()))["k"], "v");
}

#ifndef _WIN32
TEST_F(StoreTest, AFileThatCannotBeReadIsNeverReplaced) {
  std::filesystem::create_directories(file().parent_path());
  std::filesystem::create_symlink("settings.json", file());  // a link to itself: exists, unreadable
  {
    Store store(file(), 1h);
    store.set("session_state", "running");
    EXPECT_FALSE(store.save().ok());
    EXPECT_TRUE(std::filesystem::is_symlink(file()));

    // Readable again: the save keeps what the file holds and adds what was set.
    std::filesystem::remove(file());
    testing::write_text(file(), R"({"dns_backup":[],"session_state":"clean"})");
    ASSERT_TRUE(store.save().ok());
  }
  auto saved = json::parse(testing::read_text(file()));
  EXPECT_EQ(saved["session_state"], "running");
  EXPECT_TRUE(saved.contains("dns_backup"));
}
#endif

TEST_F(StoreTest, PluginHandsOutOneStorePerFile) {
  StorePlugin plugin(dir.path());
  auto a = plugin.open("settings.json", 1h);
  auto b = plugin.open("settings.json", 1h);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->get(), b->get());
  StorePlugin nowhere(std::nullopt);
  EXPECT_FALSE(nowhere.open("settings.json", 1h).ok());
}

TEST(AppDataFolder, FollowsAppdata) {
  testing::EnvGuard appdata("APPDATA", "/roaming");
  auto folder = app_data_folder();
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(folder->filename(), "app.durvo.vorle");
  EXPECT_EQ(folder->parent_path().filename(), "roaming");
}

}  // namespace
}  // namespace durvo
