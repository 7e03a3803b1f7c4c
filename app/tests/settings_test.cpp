#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_commands.h"
#include "app_state.h"
#include "core/json.h"
#include "store_file.h"
#include "support/test_app.h"

namespace durvo {
namespace {

using nlohmann::json;

Result<Settings> read(const char* text) {
  auto v = json::parse(text);
  return settings_from_value(v);
}

TEST(SettingsReading, ObjectKeepsDefaultsForMissingAndSkipsUnknownKeys) {
  auto s = read(R"({"close_to_tray":false,"language":"de","extra":[1,2],"categories":{"ads":true}})");
  ASSERT_TRUE(s.ok()) << s.error();
  Settings want;
  want.close_to_tray = false;
  want.language = "de";
  want.categories.ads = true;
  EXPECT_EQ(*s, want);
  EXPECT_EQ(s->theme, "system");
}

TEST(SettingsReading, ArrayFormFillsFieldsInDeclaredOrder) {
  auto s = read("[true,false,false]");
  ASSERT_TRUE(s.ok()) << s.error();
  Settings want;
  want.launch_on_startup = true;
  want.start_minimized = false;
  want.close_to_tray = false;
  EXPECT_EQ(*s, want);

  auto full = read(R"([false,true,true,false,false,false,7,true,true,true,"1.2","dark","fr",[true,false,true],["a.com"]])");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->shredder_passes, 7);
  EXPECT_TRUE(full->categories.malware);
  EXPECT_EQ(full->allowlist, std::vector<std::string>{"a.com"});
}

TEST(SettingsReading, BadValuesFailTheWholeRecord) {
  struct Case { const char* text; const char* error_part; };
  const Case cases[] = {
      {R"({"shredder_passes":300})", "u8"},
      {R"({"shredder_passes":-1})", "u8"},
      {R"({"close_to_tray":"true"})", "expected a boolean"},
      {R"({"theme":null})", "expected a string"},
      {R"({"allowlist":["a",1]})", "expected a string"},
      {R"({"categories":[true,true,true,true,true,true,true]})", "fewer elements"},
      {"[true,true,true,true,true,true,3,true,true,true,\"\",\"\",\"\",{},[],true]", "fewer elements"},
      {R"("settings")", "struct Settings"},
      {R"({"categories":5})", "struct Categories"},
  };
  for (const auto& c : cases) {
    auto s = read(c.text);
    ASSERT_FALSE(s.ok()) << c.text;
    EXPECT_NE(s.error().find(c.error_part), std::string::npos) << c.text << " -> " << s.error();
  }
}

TEST(SettingsWriting, ReplyKeepsDeclaredOrderAndStoredFormIsSorted) {
  Settings s;
  s.allowlist = {"x.org"};
  s.categories.social = true;
  EXPECT_EQ(write_settings_json(s),
            R"({"launch_on_startup":false,"start_minimized":false,"close_to_tray":true,)"
            R"("notifications_enabled":true,"notify_mic_cam":true,"notify_dns":true,"shredder_passes":3,)"
            R"("auto_update_blocklists":false,"dns_enabled":false,"dns_desired":false,)"
            R"("dismissed_update_version":"","theme":"system","language":"",)"
            R"("categories":{"ads":false,"trackers":false,"malware":false,"gambling":false,"adult":false,"social":true},)"
            R"("allowlist":["x.org"]})");
  EXPECT_EQ(json::parse(write_settings_json(s)), settings_to_value(s));
  auto stored = settings_to_value(s).dump();
  EXPECT_LT(stored.find("\"allowlist\""), stored.find("\"auto_update_blocklists\""));
  auto back = settings_from_value(settings_to_value(s));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, s);
}

class SettingsCommands : public ::testing::Test {
 protected:
  testing::TestApp t;
  json stored_settings() { return json::parse(testing::read_text(t.settings_file()))["settings"]; }
};

TEST_F(SettingsCommands, SaveKeepsTheStoredDnsFlags) {
  Settings page = t.state().settings_copy();
  page.dns_enabled = true;
  page.dns_desired = true;
  page.theme = "dark";
  auto saved = save_settings(t.app(), page);
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_FALSE(saved->dns_enabled);
  EXPECT_FALSE(saved->dns_desired);
  EXPECT_EQ(saved->theme, "dark");
  EXPECT_EQ(stored_settings()["dns_enabled"], false);
  EXPECT_EQ(stored_settings()["theme"], "dark");
}

TEST_F(SettingsCommands, FailedLoginChangeStoresTheRestAndRepliesTheError) {
  t.login.enable_error = "The startup entry could not be created.";
  Settings page = t.state().settings_copy();
  page.launch_on_startup = true;
  page.language = "es";
  auto saved = save_settings(t.app(), page);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "The startup entry could not be created.");
  EXPECT_FALSE(get_settings(t.app()).launch_on_startup);
  EXPECT_EQ(t.state().settings_copy().language, "es");
  EXPECT_EQ(stored_settings()["language"], "es");
  EXPECT_EQ(stored_settings()["launch_on_startup"], false);
}

TEST_F(SettingsCommands, AStoreThatCannotBeWrittenIsReportedAndTheValuesStayInMemory) {
  // A file where the data folder should be: no save can succeed, for any user (root included).
  std::filesystem::remove_all(t.data_folder());
  testing::write_text(t.data_folder(), "not a folder");
  Settings page = t.state().settings_copy();
  page.theme = "dark";
  page.allowlist = {"kept.example"};
  auto saved = save_settings(t.app(), page);
  ASSERT_FALSE(saved.ok());
  EXPECT_TRUE(saved.error().starts_with(kSettingsNotSavedText)) << saved.error();
  EXPECT_GT(saved.error().size(), kSettingsNotSavedText.size()) << "the store's own error follows";
  EXPECT_EQ(get_settings(t.app()).theme, "dark");
  EXPECT_EQ(get_settings(t.app()).allowlist, std::vector<std::string>{"kept.example"});
  EXPECT_EQ(testing::read_text(t.data_folder()), "not a folder");

  auto reply = t.call("save_settings", R"({"settings":{"theme":"light"}})");
  EXPECT_FALSE(reply.ok);
  EXPECT_TRUE(reply.text.starts_with(kSettingsNotSavedText)) << reply.text;
}

TEST_F(SettingsCommands, LoginChangeIsAppliedOnlyWhenTheValueChanges) {
  Settings page = t.state().settings_copy();
  ASSERT_TRUE(save_settings(t.app(), page).ok());
  EXPECT_EQ(t.login.changes, 0);
  page.launch_on_startup = true;
  auto saved = save_settings(t.app(), page);
  ASSERT_TRUE(saved.ok());
  EXPECT_TRUE(saved->launch_on_startup);
  EXPECT_TRUE(t.login.enabled);
  EXPECT_EQ(t.login.changes, 1);
}

TEST_F(SettingsCommands, GetReportsTheRealLoginStateWithoutSaving) {
  Settings page = t.state().settings_copy();
  page.launch_on_startup = true;
  ASSERT_TRUE(save_settings(t.app(), page).ok());
  t.login.enabled = false;  // the entry was removed outside the program
  EXPECT_FALSE(get_settings(t.app()).launch_on_startup);
  EXPECT_FALSE(t.state().settings_copy().launch_on_startup);
  EXPECT_EQ(stored_settings()["launch_on_startup"], true);
}

TEST_F(SettingsCommands, SaveWakesWorkersAndDropsEndedOnes) {
  auto alive = make_wake_channel();
  {
    auto ended = make_wake_channel();
    t.state().register_worker(ended.sender);
    t.state().register_worker(alive.sender);
  }  // the first receiver is gone
  ASSERT_TRUE(save_settings(t.app(), t.state().settings_copy()).ok());
  EXPECT_TRUE(alive.receiver.wait(std::chrono::milliseconds(0)));
  EXPECT_FALSE(alive.receiver.wait(std::chrono::milliseconds(0)));
}

TEST_F(SettingsCommands, StoredExtraKeyIsGoneAfterTheNextSave) {
  testing::write_text(t.settings_file(), R"({"settings":{"theme":"light","old_key":1},"dns_backup":[]})");
  auto store = open_settings_store(t.app());
  ASSERT_TRUE(store.ok());
  auto loaded = settings_from_value(*(*store)->get("settings"));
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->theme, "light");
  ASSERT_TRUE(save_settings_to_store(t.app(), *loaded).ok());
  auto file = json::parse(testing::read_text(t.settings_file()));
  EXPECT_FALSE(file["settings"].contains("old_key"));
  EXPECT_EQ(file["settings"].size(), 15u);
  EXPECT_TRUE(file.contains("dns_backup"));
}

TEST_F(SettingsCommands, SessionStateMustBeAString) {
  EXPECT_EQ(get_session_state(t.app()), std::nullopt);
  set_session_state(t.app(), "running");
  EXPECT_EQ(get_session_state(t.app()), "running");
  (*open_settings_store(t.app()))->set("session_state", 1);
  EXPECT_EQ(get_session_state(t.app()), std::nullopt);
}

}  // namespace
}  // namespace durvo
