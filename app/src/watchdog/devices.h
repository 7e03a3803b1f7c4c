#pragma once
// Device use: which applications use, or last used, the microphone, the camera and the location
// service, as Windows records it in its capability consent store; the Watchdog thread that scans
// it while the page shows those tabs or device notifications are on, and announces each new use.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "os/registry.h"

namespace durvo {

struct App;
class WakeReceiver;

struct AppUse {
  std::string name;  // a desktop program's file stem, or a short form of the package name
  std::string path;  // the executable's path, or the package key name
  bool in_use = false;
  std::optional<std::int64_t> since;  // Unix seconds: start while in use, else last stop
  bool packaged = false;
  bool operator==(const AppUse&) const = default;
};

struct WatchSnapshot {
  bool supported = true;  // false where the system keeps no consent store
  std::vector<AppUse> microphone;
  std::vector<AppUse> camera;
  std::vector<AppUse> location;
};

inline constexpr std::string_view kConsentStore =
    "Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore";

// A Windows file time as Unix seconds; none past 2100-01-01 or (wrapping) before 1970.
std::optional<std::int64_t> file_time_to_since(std::uint64_t file_time);

// One application key: its two file times (0: not set), its name, whether it is packaged; merged
// into list by path.
void read_last_used(std::uint64_t start, std::uint64_t stop, std::string_view key_name, bool packaged,
                    std::vector<AppUse>& list);
void scan_capability_key(os::Registry& registry, os::RegRoot root, std::string_view capability,
                         std::vector<AppUse>& list);
std::vector<AppUse> collect_app_uses(os::Registry& registry, std::string_view capability, bool elevated);
// true when a comes before b: in use first, then with a time, then newer first.
bool watchdog_app_order(const AppUse& a, const AppUse& b);
void sort_app_uses(std::vector<AppUse>& list);
WatchSnapshot build_watch_snapshot(os::Registry& registry, bool elevated);
std::string write_watch_snapshot(const WatchSnapshot& snapshot);

// The keys ("label|path") of the applications in use at the last notifying cycle; announces every
// use not among them and then replaces them.
class ActiveUses {
 public:
  void notify(App& app, const WatchSnapshot& snapshot);
  const std::set<std::string>& keys() const { return keys_; }

 private:
  std::set<std::string> keys_;
};

// The Watchdog thread: returns when its wake channel is closed.
void watchdog_loop(App& app, WakeReceiver wake, std::chrono::milliseconds pause = std::chrono::seconds(2));

// Command bodies.
std::string watchdog_snapshot(App& app);
void set_watch_focus(App& app, std::string section);

}  // namespace durvo
