#pragma once
// The user's settings, the store file's keys, and AppState: the one state shared by every
// command, task and thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/errors.h"
#include "core/guarded.h"

namespace durvo {

struct App;
class Store;
struct DnsState;
namespace shell {
class MenuItem;
}
namespace json {
class Writer;
}

struct Categories {
  bool ads = false;
  bool trackers = false;
  bool malware = false;
  bool gambling = false;
  bool adult = false;
  bool social = false;
  bool operator==(const Categories&) const = default;
};

struct Settings {
  bool launch_on_startup = false;
  bool start_minimized = false;
  bool close_to_tray = true;
  bool notifications_enabled = true;
  bool notify_mic_cam = true;
  bool notify_dns = true;
  std::uint8_t shredder_passes = 3;
  bool auto_update_blocklists = false;
  bool dns_enabled = false;  // the adapters' DNS points at the local server
  bool dns_desired = false;  // the user wants the blocker on
  std::string dismissed_update_version;
  std::string theme = "system";
  std::string language;
  Categories categories;
  std::vector<std::string> allowlist;
  bool operator==(const Settings&) const = default;
};

Settings default_settings();

// Reads a settings (or categories) value: an object with known keys, or an array of the fields in
// declared order; missing fields keep their defaults; a wrong type fails the whole record.
Result<Settings> settings_from_value(const nlohmann::json& v);
Result<Categories> categories_from_value(const nlohmann::json& v);

// Reply form: compact, keys in declared order.
std::string write_settings_json(const Settings& s);
void write_categories(json::Writer& w, const Categories& c);
// Stored form: a generic value (keys sorted when written).
nlohmann::json settings_to_value(const Settings& s);

// Store file operations.
inline constexpr const char* kSettingsFile = "settings.json";
inline constexpr std::chrono::milliseconds kStoreAutosaveDelay{100};
Result<std::shared_ptr<Store>> open_settings_store(App& app);
std::optional<std::string> get_session_state(App& app);
void set_session_state(App& app, const std::string& state);
// Sets the record in the store and writes the store file now; an error when it could not be written
// (the record then stays in the store's memory and goes with its next successful write).
Status save_settings_to_store(App& app, const Settings& s);
// What save_settings replies before the store's own error when the file could not be written.
inline constexpr std::string_view kSettingsNotSavedText = "The settings could not be saved: ";

// A wake channel: unbounded, carries no data; sending never blocks.
class WakeChannel {
 public:
  bool send();  // false once the receiving end is gone
  // Waits for one message: true when one came, false on timeout (or when closed with none left).
  bool wait(std::optional<std::chrono::milliseconds> timeout);
  void close();
  bool closed();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t pending_ = 0;
  bool closed_ = false;
};

// The receiving end closes the channel when it is dropped, so senders learn the thread has ended.
class WakeReceiver {
 public:
  explicit WakeReceiver(std::shared_ptr<WakeChannel> ch) : ch_(std::move(ch)) {}
  ~WakeReceiver() {
    if (ch_) ch_->close();
  }
  WakeReceiver(WakeReceiver&&) = default;
  WakeReceiver& operator=(WakeReceiver&&) = default;
  bool wait(std::optional<std::chrono::milliseconds> timeout) { return ch_->wait(timeout); }
  bool closed() { return ch_->closed(); }

 private:
  std::shared_ptr<WakeChannel> ch_;
};

struct WakePair {
  std::shared_ptr<WakeChannel> sender;
  WakeReceiver receiver;
};
WakePair make_wake_channel();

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

// Bodies of the settings commands.
Settings get_settings(App& app);
// received: the page's record (already read). Error: the launch-at-login change failed; the
// record is stored all the same with the real launch_on_startup.
Result<Settings> save_settings(App& app, Settings received);

}  // namespace durvo
