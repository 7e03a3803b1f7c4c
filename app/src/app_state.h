#pragma once
// AppState: the one state shared by every command, task and thread. Each member is reached through
// its own lock (or is atomic), held only to copy or replace the value.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/guarded.h"
#include "core/wake_channel.h"
#include "settings.h"

namespace durvo {

struct DnsState;
namespace shell {
class MenuItem;
}

struct AppState {
  AppState(Settings loaded, bool elevated_now) : elevated(elevated_now), settings(std::in_place, std::move(loaded)) {}

  Settings settings_copy() { return settings.copy(); }

  std::string get_watch_focus() { return watch_focus.copy(); }
  void set_watch_focus_value(std::string section) { watch_focus.replace(std::move(section)); }
  void register_worker(std::shared_ptr<WakeChannel> sender);
  void wake_workers();  // drops the senders whose thread has ended
  void close_workers();  // closes every wake channel, so the monitor threads end

  const bool elevated;
  Guarded<Settings> settings;
  Guarded<std::string> watch_focus{std::in_place, "none"};  // the page section on screen
  Guarded<std::vector<std::shared_ptr<WakeChannel>>> workers;  // wake senders of the monitor threads
  Guarded<std::shared_ptr<shell::MenuItem>> tray_item;         // the tray's DNS item
  std::shared_ptr<DnsState> dns;
  std::atomic<bool> recovered_dns{false};
};

}  // namespace durvo
