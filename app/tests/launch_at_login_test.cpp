#include <gtest/gtest.h>

#include "launch_at_login.h"
#include "shell/headless/headless_shell.h"
#include "support/test_app.h"

namespace durvo {
namespace {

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
