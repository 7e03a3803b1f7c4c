// The real process list, TCP tables and ending of a process, on the machine the tests run on.

#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "os/files.h"
#include "os/process.h"
#include "support/monitor_thread.h"
#include "support/test_app.h"
#include "watchdog/sysmon.h"

namespace durvo::testing {
namespace {

using nlohmann::json;

// The child the tests start: this test binary, running only this test.
TEST(SystemTablesChild, DISABLED_Sleeps) { std::this_thread::sleep_for(std::chrono::seconds(60)); }

// Another process of this executable, once it runs (a child between its start and its own image
// shares ours, without memory of its own).
std::optional<json> find_process(const json& snapshot, std::uint32_t not_pid, const std::string& path) {
  for (const auto& p : snapshot["processes"]) {
    if (p["path"] == path && p["pid"] != not_pid && p["memory"].get<std::uint64_t>() > 0) return p;
  }
  return std::nullopt;
}

TEST(SystemTables, AChildAppearsWithItsMemoryAndPathAndEnds) {
  TestApp t(default_settings(), true, SystemServices{.processes = true});
  const auto exe = os::current_exe_path();
  ASSERT_TRUE(exe);
  const std::string exe_text = os::path_to_utf8(*exe);
  const std::uint32_t self = t.app().processes.current_pid();
  auto runner = os::make_system_command_runner();
  Result<os::CommandOutput> child_end = os::CommandOutput{};
  std::thread child([&] {
    child_end = runner->run(exe_text, {"--gtest_filter=SystemTablesChild.DISABLED_Sleeps",
                                       "--gtest_also_run_disabled_tests"});
  });

  SystemMonitor monitor(t.app().processes, t.app().tcp);
  std::optional<json> found;
  ASSERT_TRUE(eventually([&] { return (found = find_process(json::parse(monitor.process_list_json()), self, exe_text)).has_value(); }))
      << "the child never appeared; " << exe_text;
  EXPECT_EQ((*found)["protected"], false);
  const std::string name = (*found)["name"];
  EXPECT_TRUE(exe->filename().string().starts_with(name)) << name;  // Linux: the kernel's name of 15 bytes at most

  auto ended = t.call("end_process", json{{"pid", (*found)["pid"]}, {"name", name}}.dump());
  EXPECT_EQ(ended.text, "null");
  child.join();
  ASSERT_TRUE(child_end) << child_end.error();  // it ended (Wine's taskkill leaves exit code 0)
  const auto pid = (*found)["pid"];
  EXPECT_TRUE(eventually([&] {
    for (const auto& p : json::parse(monitor.process_list_json())["processes"]) {
      if (p["pid"] == pid) return false;
    }
    return true;
  })) << "the ended child is still listed";

  // The program never ends itself, whatever name the request gives.
  EXPECT_EQ(t.call("end_process", json{{"pid", self}, {"name", "other"}}.dump()).text, kCriticalProcessText);
}

TEST(SystemTables, ALoopbackListenerAppearsWithItsOwner) {
  TestApp t(default_settings(), true, SystemServices{.processes = true});
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string local = "127.0.0.1:" + std::to_string(listener.local_endpoint().port());
  const std::uint32_t self = t.app().processes.current_pid();

  SystemMonitor monitor(t.app().processes, t.app().tcp);
  std::optional<json> row;
  json last;
  ASSERT_TRUE(eventually([&] {
    last = json::parse(monitor.network_json());
    for (const auto& c : last["connections"]) {
      if (c["local"] == local) row = c;
    }
    return row.has_value();
  })) << local << " not in " << last.dump().substr(0, 2000);
  EXPECT_EQ((*row)["protocol"], "TCP");
  EXPECT_EQ((*row)["state"], "LISTEN");
  EXPECT_EQ((*row)["remote"], "0.0.0.0:0");
  bool owners_reported = false;
  for (const auto& c : last["connections"]) owners_reported = owners_reported || c["pid"] != 0;
  if (!owners_reported) GTEST_SKIP() << "this system's TCP table names no owners (Wine 8 gives pid 0 to every row)";
  EXPECT_EQ((*row)["pid"], self);
  const std::string own_name = t.app().processes.name_of(self).value_or("?");
  EXPECT_EQ((*row)["process"], own_name);
}

TEST(SystemTables, TheMonitorThreadSendsTheRealProcessList) {
  TestApp t(default_settings(), true, SystemServices{.processes = true});
  MonitorThread monitor(t, sysmon_loop, std::chrono::milliseconds(50));
  (void)t.call("set_watch_focus", R"({"section":"processes"})");
  ASSERT_TRUE(eventually([&] { return count_events(t, "sysmon://processes") > 0; }));
  const auto events = t.events();
  const json first = json::parse(events.front().payload_json);
  EXPECT_GT(first["process_count"].get<std::size_t>(), 1u);
  bool self = false;
  for (const auto& p : first["processes"]) self = self || p["pid"] == t.app().processes.current_pid();
  EXPECT_TRUE(self);
}

}  // namespace
}  // namespace durvo::testing
