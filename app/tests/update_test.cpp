#include <gtest/gtest.h>

#include "shell/headless/headless_shell.h"
#include "support/http_stand_in.h"
#include "support/test_app.h"
#include "update.h"

namespace durvo {
namespace {

using testing::HttpStandIn;

// ---- version numbers

TEST(Version, SplitsIntoPieces) {
  struct Case {
    const char* text;
    std::vector<std::uint64_t> parts;
  };
  const Case cases[] = {
      {"", {0}},
      {"1.0.1", {1, 0, 1}},
      {"1..2.", {1, 0, 2, 0}},
      {"3-beta.007.x9", {3, 7, 0}},
      {"18446744073709551615", {18446744073709551615ull}},
      {"18446744073709551616.2", {0, 2}},  // one past the largest 64-bit number
      {"1234567890123456789012345.1", {0, 1}},
      {"\xd9\xa1.2", {0, 2}},  // ARABIC-INDIC DIGIT ONE is not an ASCII digit
  };
  for (const auto& c : cases) EXPECT_EQ(split_version(c.text), c.parts) << c.text;
}

TEST(Version, ComparesNumberByNumber) {
  struct Case {
    const char* latest;
    const char* current;
    bool newer;
  };
  const Case cases[] = {
      {"1.0.2", "1.0.1", true},
      {"1.0.1", "1.0.1", false},
      {"1.0.0", "1.0.1", false},
      {"1.0", "1.0.0", false},
      {"1.0.0", "1.0", false},
      {"1.0.0.1", "1.0.0", true},
      {"1.10.0", "1.9.9", true},
      {"2", "1.9.9", true},
      {"v2.0.0", "1.0.1", false},  // the first piece counts as 0
      {"1.0.1-beta", "1.0.1", false},
      {"1.0.2-rc1", "1.0.1", true},
      {"1234567890123456789012345.0.0", "1.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_newer_version(c.latest, c.current), c.newer) << c.latest << " vs " << c.current;
}

// ---- update check, against a manifest served on loopback

class CheckUpdate : public ::testing::Test {
 protected:
  CheckUpdate() { t.app().update_url = server.url("/vorle/version.json"); }

  HttpStandIn server;
  testing::TestApp t;
};

TEST_F(CheckUpdate, RepliesUpdateInfo) {
  struct Case {
    const char* manifest;
    const char* reply;
  };
  const Case cases[] = {
      {R"({"version":"1.0.2","url":"https://example.test/dl?a=1"})",
       R"({"current":"1.0.1","latest":"1.0.2","newer":true,"url":"https://example.test/dl?a=1"})"},
      {"{\"url\":\"u\",\"version\":\" \\n1.0.1\\u00a0\\r\\n\"}", R"({"current":"1.0.1","latest":"1.0.1","newer":false,"url":"u"})"},
      {R"(["1.10.0", "u"])", R"({"current":"1.0.1","latest":"1.10.0","newer":true,"url":"u"})"},
      {R"({"version":"1.0.1-beta","url":"","notes":{"x":[1]}} )",
       R"({"current":"1.0.1","latest":"1.0.1-beta","newer":false,"url":""})"},
  };
  for (const auto& c : cases) {
    server.answer(200, c.manifest);
    auto r = t.call("check_update");
    EXPECT_TRUE(r.ok) << c.manifest << ": " << r.text;
    EXPECT_EQ(r.text, c.reply) << c.manifest;
  }
  auto heads = server.request_heads();
  ASSERT_FALSE(heads.empty());
  EXPECT_EQ(heads[0].rfind("GET /vorle/version.json HTTP/1.1\r\n", 0), 0u) << heads[0];
}

TEST_F(CheckUpdate, Failures) {
  struct Case {
    int status;
    const char* body;
    const char* error_part;  // a part of the error text
  };
  const Case cases[] = {
      {304, "", "server returned 304"},
      {500, R"({"version":"9.0.0","url":"u"})", "server returned 500"},
      {404, "not here", "server returned 404"},
      {302, "", "server returned 302"},
      {200, R"({"version":"1.0.2"})", "missing field `url`"},
      {200, R"({"url":"u"})", "missing field `version`"},
      {200, R"(["1.0.2"])", "invalid length 1"},
      {200, R"(["1.0.2","u","x"])", "invalid length"},
      {200, R"({"version":"","url":"u"})", "empty version"},
      {200, R"({"version":" \t\u2003 ","url":"u"})", "empty version"},
      {200, R"({"version":"1.0.2","url":"u"} x)", ""},
      {200, R"({"version":"1.0.2","version":"1.0.3","url":"u"})", "duplicate key \"version\""},
      {200, R"({"version":102,"url":"u"})", "invalid type: integer `102`"},
      {200, R"("1.0.2")", "expected struct Manifest"},
      {200, "", ""},
      {200, "{\"version\":\"1.0.2\",\"url\":\"\xff\"}", "the response body is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    server.answer(c.status, c.body);
    auto r = t.call("check_update");
    EXPECT_FALSE(r.ok) << c.status << " " << c.body << ": " << r.text;
    EXPECT_NE(r.text.find(c.error_part), std::string::npos) << c.status << " " << c.body << ": " << r.text;
    EXPECT_FALSE(r.text.empty()) << c.body;
  }
}

TEST_F(CheckUpdate, UnreachableServerGivesTheClientsText) {
  t.app().update_url = "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()) + "/vorle/version.json";
  auto r = t.call("check_update");
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.text.empty());
  EXPECT_EQ(r.text.find("server returned"), std::string::npos) << r.text;
}

// ---- launch at login: the shell's entry and the legacy scheduled task

// The system's scheduled tasks as schtasks reports them.
struct TaskStore {
  bool exists = false;
  bool deletable = true;
  bool can_start = true;

  os::RecordingCommandRunner::Responder responder() {
    return [this](const os::RecordingCommandRunner::Call& call) -> Result<os::CommandOutput> {
      if (!can_start) return make_error("The system cannot find the file specified. (os error 2)");
      if (call.args.empty()) return os::CommandOutput{1, "", "bad arguments"};
      if (call.args[0] == "/Query") return os::CommandOutput{exists ? 0 : 1, "", ""};
      if (call.args[0] == "/Delete" && exists && deletable) {
        exists = false;
        return os::CommandOutput{0, "", ""};
      }
      return os::CommandOutput{1, "", "ERROR: Access is denied."};
    };
  }
};

class LaunchAtLoginTest : public ::testing::Test {
 protected:
  LaunchAtLoginTest() { runner.respond(tasks.responder()); }

  std::vector<std::string> verbs() const {
    std::vector<std::string> v;
    for (const auto& c : runner.calls()) {
      EXPECT_EQ(c.program, "schtasks");
      // The task name is one argument, blank included.
      if (c.args[0] == "/Delete") {
        EXPECT_EQ(c.args, (std::vector<std::string>{"/Delete", "/F", "/TN", "durvo Vorle"}));
        v.push_back("delete");
      } else {
        EXPECT_EQ(c.args, (std::vector<std::string>{"/Query", "/TN", "durvo Vorle"}));
        v.push_back("query");
      }
    }
    return v;
  }

  shell::HeadlessShell::MemoryLoginItem item;
  TaskStore tasks;
  os::RecordingCommandRunner runner;
  SystemLaunchAtLogin login{item, runner};
};

using Verbs = std::vector<std::string>;

TEST_F(LaunchAtLoginTest, ReadsTheEntryThenTheLegacyTask) {
  struct Case {
    bool entry;
    const char* query_error;
    bool task;
    bool schtasks_starts;
    bool on;
    Verbs ran;
  };
  const Case cases[] = {
      {true, nullptr, true, true, true, {}},
      {false, nullptr, false, true, false, {"query"}},
      {false, nullptr, true, true, true, {"query"}},
      {true, "query failed", true, true, true, {"query"}},
      {true, "query failed", false, true, false, {"query"}},
      {false, "query failed", true, false, false, {"query"}},
  };
  for (const auto& c : cases) {
    item.enabled = c.entry;
    item.query_error = c.query_error ? std::optional<std::string>(c.query_error) : std::nullopt;
    tasks = {c.task, true, c.schtasks_starts};
    runner.clear();
    EXPECT_EQ(login.is_launch_at_login(), c.on) << c.entry << c.task << c.schtasks_starts;
    EXPECT_EQ(verbs(), c.ran);
  }
}

TEST_F(LaunchAtLoginTest, EnableCreatesTheEntryAndDeletesTheTask) {
  tasks.exists = true;
  ASSERT_TRUE(login.enable_launch_at_login().ok());
  EXPECT_TRUE(item.enabled);
  EXPECT_FALSE(tasks.exists);
  EXPECT_EQ(verbs(), (Verbs{"query", "delete"}));
  EXPECT_TRUE(login.is_launch_at_login());
}

TEST_F(LaunchAtLoginTest, EnableFailures) {
  // The shell's own error comes back at once, and the task is left alone.
  tasks.exists = true;
  item.enable_error = "The entry could not be written.";
  auto r = login.enable_launch_at_login();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The entry could not be written.");
  EXPECT_TRUE(runner.calls().empty());
  EXPECT_TRUE(tasks.exists);

  // Created, yet the system does not report it (switched off in its startup-apps settings).
  item.enable_error.reset();
  item.query_error = "switched off";
  tasks.exists = false;
  r = login.enable_launch_at_login();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The startup entry could not be created.");
}

TEST_F(LaunchAtLoginTest, DisableChecksTheOutcome) {
  const char* kNotOff = "Startup could not be turned off completely. Please try again.";
  struct Case {
    bool entry;
    const char* disable_error;
    bool task;
    bool deletable;
    const char* error;  // none: success
    Verbs ran;
  };
  const Case cases[] = {
      {true, nullptr, false, true, nullptr, {"query", "query"}},
      {true, nullptr, true, true, nullptr, {"query", "delete", "query"}},
      {true, nullptr, true, false, kNotOff, {"query", "delete", "query"}},
      {true, "denied", false, true, "denied", {"query"}},  // still on through the entry: no final query
      {true, "denied", true, false, "denied", {"query", "delete"}},
      {false, "denied", false, true, nullptr, {"query", "query"}},  // the error is dropped: it is off
  };
  for (const auto& c : cases) {
    item.enabled = c.entry;
    item.disable_error = c.disable_error ? std::optional<std::string>(c.disable_error) : std::nullopt;
    tasks = {c.task, c.deletable, true};
    runner.clear();
    auto r = login.disable_launch_at_login();
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.disable_error << c.task << c.deletable;
      EXPECT_EQ(r.error(), c.error);
    } else {
      EXPECT_TRUE(r.ok()) << r.error();
    }
    EXPECT_EQ(verbs(), c.ran) << c.entry << c.disable_error << c.task << c.deletable;
  }
  // The undeletable task keeps the setting reading as on.
  item.disable_error.reset();
  item.enabled = true;
  tasks = {true, false, true};
  ASSERT_FALSE(login.disable_launch_at_login().ok());
  EXPECT_FALSE(item.enabled);
  EXPECT_TRUE(login.is_launch_at_login());
}

}  // namespace
}  // namespace durvo
