#include "state.h"

#include <array>

#include <nlohmann/json.hpp>

#include "app.h"
#include "core/json.h"
#include "dns/blocker.h"
#include "shell/store.h"
#include "launch_at_login.h"

namespace durvo {

namespace {

constexpr std::array<json::FieldSpec, 6> kCategoryFields{{
    {"ads"}, {"trackers"}, {"malware"}, {"gambling"}, {"adult"}, {"social"},
}};

constexpr std::array<json::FieldSpec, 15> kSettingsFields{{
    {"launch_on_startup"}, {"start_minimized"}, {"close_to_tray"}, {"notifications_enabled"},
    {"notify_mic_cam"}, {"notify_dns"}, {"shredder_passes"}, {"auto_update_blocklists"},
    {"dns_enabled"}, {"dns_desired"}, {"dismissed_update_version"}, {"theme"}, {"language"},
    {"categories"}, {"allowlist"},
}};

std::array<bool*, 6> category_flags(Categories& c) {
  return {&c.ads, &c.trackers, &c.malware, &c.gambling, &c.adult, &c.social};
}
std::array<const bool*, 6> category_flags(const Categories& c) {
  return {&c.ads, &c.trackers, &c.malware, &c.gambling, &c.adult, &c.social};
}

template <class T>
Status assign(T& field, Result<T> read) {
  if (!read) return read.error_info();
  field = std::move(*read);
  return {};
}

}  // namespace

Settings default_settings() { return Settings{}; }

Result<Categories> categories_from_value(const nlohmann::json& v) {
  Categories c;
  auto flags = category_flags(c);
  auto read = json::read_record(v, "struct Categories", kCategoryFields,
                                [&](std::size_t i, const json::Value& field) {
                                  return assign(*flags[i], json::read_bool(field));
                                });
  if (!read) return read.error_info();
  return c;
}

Result<Settings> settings_from_value(const nlohmann::json& v) {
  Settings s;
  bool* flags[] = {&s.launch_on_startup, &s.start_minimized, &s.close_to_tray,
                   &s.notifications_enabled, &s.notify_mic_cam, &s.notify_dns};
  auto read = json::read_record(v, "struct Settings", kSettingsFields,
                                [&](std::size_t i, const json::Value& f) -> Status {
    switch (i) {
      case 0: case 1: case 2: case 3: case 4: case 5:
        return assign(*flags[i], json::read_bool(f));
      case 6: {
        auto n = json::read_unsigned(f, 255, "u8");
        if (!n) return n.error_info();
        s.shredder_passes = static_cast<std::uint8_t>(*n);
        return {};
      }
      case 7: return assign(s.auto_update_blocklists, json::read_bool(f));
      case 8: return assign(s.dns_enabled, json::read_bool(f));
      case 9: return assign(s.dns_desired, json::read_bool(f));
      case 10: return assign(s.dismissed_update_version, json::read_string(f));
      case 11: return assign(s.theme, json::read_string(f));
      case 12: return assign(s.language, json::read_string(f));
      case 13: return assign(s.categories, categories_from_value(f));
      case 14: return assign(s.allowlist, json::read_string_list(f));
    }
    return {};
  });
  if (!read) return read.error_info();
  return s;
}

void write_categories(json::Writer& w, const Categories& c) {
  auto flags = category_flags(c);
  w.begin_object();
  for (std::size_t i = 0; i < kCategoryFields.size(); ++i) w.field(kCategoryFields[i].name, *flags[i]);
  w.end_object();
}

std::string write_settings_json(const Settings& s) {
  json::Writer w;
  w.begin_object()
      .field("launch_on_startup", s.launch_on_startup)
      .field("start_minimized", s.start_minimized)
      .field("close_to_tray", s.close_to_tray)
      .field("notifications_enabled", s.notifications_enabled)
      .field("notify_mic_cam", s.notify_mic_cam)
      .field("notify_dns", s.notify_dns)
      .field("shredder_passes", static_cast<std::uint64_t>(s.shredder_passes))
      .field("auto_update_blocklists", s.auto_update_blocklists)
      .field("dns_enabled", s.dns_enabled)
      .field("dns_desired", s.dns_desired)
      .field("dismissed_update_version", s.dismissed_update_version)
      .field("theme", s.theme)
      .field("language", s.language)
      .key("categories");
  write_categories(w, s.categories);
  w.field("allowlist", s.allowlist).end_object();
  return w.take();
}

nlohmann::json settings_to_value(const Settings& s) {
  nlohmann::json categories = nlohmann::json::object();
  auto flags = category_flags(s.categories);
  for (std::size_t i = 0; i < kCategoryFields.size(); ++i)
    categories[std::string(kCategoryFields[i].name)] = *flags[i];
  return {
      {"launch_on_startup", s.launch_on_startup},
      {"start_minimized", s.start_minimized},
      {"close_to_tray", s.close_to_tray},
      {"notifications_enabled", s.notifications_enabled},
      {"notify_mic_cam", s.notify_mic_cam},
      {"notify_dns", s.notify_dns},
      {"shredder_passes", s.shredder_passes},
      {"auto_update_blocklists", s.auto_update_blocklists},
      {"dns_enabled", s.dns_enabled},
      {"dns_desired", s.dns_desired},
      {"dismissed_update_version", s.dismissed_update_version},
      {"theme", s.theme},
      {"language", s.language},
      {"categories", std::move(categories)},
      {"allowlist", s.allowlist},
  };
}

Result<std::shared_ptr<Store>> open_settings_store(App& app) {
  return app.stores.open(kSettingsFile, kStoreAutosaveDelay);
}

std::optional<std::string> get_session_state(App& app) {
  auto store = open_settings_store(app);
  if (!store) return std::nullopt;
  auto value = (*store)->get("session_state");
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

void set_session_state(App& app, const std::string& state) {
  auto store = open_settings_store(app);
  if (!store) return;
  (*store)->set("session_state", state);
  (void)(*store)->save();
}

Status save_settings_to_store(App& app, const Settings& s) {
  auto store = open_settings_store(app);
  if (!store) return store.error_info();
  (*store)->set("settings", settings_to_value(s));
  return (*store)->save();
}

bool WakeChannel::send() {
  {
    std::lock_guard l(mu_);
    if (closed_) return false;
    ++pending_;
  }
  cv_.notify_one();
  return true;
}

bool WakeChannel::wait(std::optional<std::chrono::milliseconds> timeout) {
  std::unique_lock l(mu_);
  auto ready = [this] { return pending_ > 0 || closed_; };
  if (timeout) {
    if (!cv_.wait_for(l, *timeout, ready)) return false;
  } else {
    cv_.wait(l, ready);
  }
  if (pending_ == 0) return false;
  --pending_;
  return true;
}

void WakeChannel::close() {
  {
    std::lock_guard l(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool WakeChannel::closed() {
  std::lock_guard l(mu_);
  return closed_;
}

WakePair make_wake_channel() {
  auto ch = std::make_shared<WakeChannel>();
  return WakePair{ch, WakeReceiver(ch)};
}

void AppState::register_worker(std::shared_ptr<WakeChannel> sender) { workers.lock()->push_back(std::move(sender)); }

void AppState::wake_workers() {
  auto senders = workers.lock();
  std::erase_if(*senders, [](const std::shared_ptr<WakeChannel>& w) { return !w->send(); });
}

void AppState::close_workers() {
  std::vector<std::shared_ptr<WakeChannel>> senders;
  workers.lock()->swap(senders);  // closed outside the lock
  for (auto& w : senders) w->close();
}

Settings get_settings(App& app) {
  const bool at_login = app.login.is_launch_at_login();
  Settings copy = app.state->settings_copy();
  if (copy.launch_on_startup != at_login) {
    copy.launch_on_startup = at_login;
    // Corrected in memory only; it reaches the file with the next settings save.
    app.state->settings.lock()->launch_on_startup = at_login;
  }
  return copy;
}

Result<Settings> save_settings(App& app, Settings received) {
  const bool was_at_login = app.state->settings.lock()->launch_on_startup;

  auto keep_dns_flags_and_store = [&] {
    auto locked = app.state->settings.lock();
    // The flags are taken in the same hold as the replacement, so a concurrent flag change wins.
    received.dns_enabled = locked->dns_enabled;
    received.dns_desired = locked->dns_desired;
    *locked = received;
  };

  if (received.launch_on_startup != was_at_login) {
    Status changed = received.launch_on_startup ? app.login.enable_launch_at_login()
                                                : app.login.disable_launch_at_login();
    received.launch_on_startup = app.login.is_launch_at_login();
    if (!changed) {
      keep_dns_flags_and_store();
      (void)save_settings_to_store(app, received);  // the launch-at-login error is the one to tell
      return changed.error_info();
    }
  }

  keep_dns_flags_and_store();
  Status stored = save_settings_to_store(app, received);
  // The values hold in memory whether or not the file was written, so they take effect either way.
  apply_dns_settings(app);
  app.state->wake_workers();
  if (!stored) {
    Error error = stored.error_info();
    error.text.insert(0, kSettingsNotSavedText);
    return error;
  }
  return received;
}

}  // namespace durvo
