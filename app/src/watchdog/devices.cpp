#include "watchdog/devices.h"

#include <algorithm>
#include <array>

#include "app.h"
#include "app_state.h"
#include "core/json.h"
#include "feedback.h"
#include "os/errors.h"
#include "shell/shell.h"

namespace durvo {

namespace {

struct Capability {
  std::string_view key;    // under the consent store
  std::string_view label;  // in notifications and their keys
  std::vector<AppUse> WatchSnapshot::*list;
};

constexpr std::array<Capability, 3> kCapabilities{{
    {"microphone", "microphone", &WatchSnapshot::microphone},
    {"webcam", "camera", &WatchSnapshot::camera},
    {"location", "location", &WatchSnapshot::location},
}};

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

constexpr std::string_view kTimeNames[] = {"LastUsedTimeStart", "LastUsedTimeStop"};

// A REG_QWORD of exactly 8 bytes; anything else counts as 0.
std::uint64_t file_time_value(const std::optional<os::RegistryValue>& value) {
  if (!value || value->type != static_cast<std::uint32_t>(os::RegType::Qword)) return 0;
  return os::registry_value_number(*value).value_or(0);
}

// The two times of one application key and nothing else; a key that cannot be opened is left out.
void read_app_key(os::Registry& registry, os::RegRoot root, const std::string& key, std::string_view key_name,
                  bool packaged, std::vector<AppUse>& list) {
  auto times = registry.named_values(root, key, kTimeNames);
  if (!times) return;
  read_last_used(file_time_value((*times)[0]), file_time_value((*times)[1]), key_name, packaged, list);
}

// Vendor.Recorder_abc123 gives Recorder.
std::string package_short_name(std::string_view key) {
  std::string_view name = key.substr(0, key.find('_'));
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
  return std::string(name);
}

// The file stem of the last component; the whole path when there is no last component.
std::string program_stem(std::string_view path) {
  std::string_view trimmed = path;
  while (!trimmed.empty() && (trimmed.back() == '\\' || trimmed.back() == '/')) trimmed.remove_suffix(1);
  const auto cut = trimmed.find_last_of("\\/");
  std::string_view last = cut == std::string_view::npos ? trimmed : trimmed.substr(cut + 1);
  const bool drive_only = last.size() == 2 && last[1] == ':' && cut == std::string_view::npos;
  if (last.empty() || last == "." || last == ".." || drive_only) return std::string(path);
  const auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(last);  // .hidden stays whole
  return std::string(last.substr(0, dot));
}

void merge(std::vector<AppUse>& list, AppUse use) {
  for (auto& old : list) {
    if (old.path != use.path) continue;
    if (use.in_use) old.in_use = true;
    if (use.since && (!old.since || *use.since > *old.since)) old.since = use.since;
    return;
  }
  list.push_back(std::move(use));
}

void write_apps(json::Writer& w, std::string_view key, const std::vector<AppUse>& list) {
  w.key(key).begin_array();
  for (const auto& use : list) {
    w.begin_object().field("name", use.name).field("path", use.path).field("in_use", use.in_use).key("since");
    if (use.since) {
      w.value(*use.since);
    } else {
      w.null();
    }
    w.field("packaged", use.packaged).end_object();
  }
  w.end_array();
}

std::string join_key(std::string_view a, std::string_view b) {
  std::string out(a);
  out += '\\';
  out += b;
  return out;
}

}  // namespace

std::optional<std::int64_t> file_time_to_since(std::uint64_t file_time) {
  const std::uint64_t s = file_time / 10000000u - 11644473600u;  // wraps below 1970
  if (s > 4102444800u) return std::nullopt;
  return static_cast<std::int64_t>(s);
}

void read_last_used(std::uint64_t start, std::uint64_t stop, std::string_view key_name, bool packaged,
                    std::vector<AppUse>& list) {
  AppUse use;
  use.in_use = start != 0 && stop == 0;
  const std::uint64_t t = use.in_use ? start : stop;
  if (t != 0) use.since = file_time_to_since(t);
  use.packaged = packaged;
  if (packaged) {
    use.path = std::string(key_name);
    use.name = package_short_name(key_name);
  } else {
    use.path = std::string(key_name);
    std::replace(use.path.begin(), use.path.end(), '#', '\\');
    use.name = program_stem(use.path);
  }
  merge(list, std::move(use));
}

void scan_capability_key(os::Registry& registry, os::RegRoot root, std::string_view capability,
                         std::vector<AppUse>& list) {
  const std::string key = join_key(kConsentStore, capability);
  auto apps = registry.subkeys(root, key);
  if (!apps) return;
  for (const auto& app : *apps) {
    const std::string app_key = join_key(key, app);
    if (equals_ascii_nocase(app, "NonPackaged")) {
      auto programs = registry.subkeys(root, app_key);
      if (!programs) continue;
      for (const auto& program : *programs) read_app_key(registry, root, join_key(app_key, program), program, false, list);
      continue;
    }
    read_app_key(registry, root, app_key, app, true, list);
  }
}

std::vector<AppUse> collect_app_uses(os::Registry& registry, std::string_view capability, bool elevated) {
  std::vector<AppUse> list;
  scan_capability_key(registry, os::RegRoot::CurrentUser, capability, list);
  if (elevated) scan_capability_key(registry, os::RegRoot::LocalMachine, capability, list);
  return list;
}

bool watchdog_app_order(const AppUse& a, const AppUse& b) {
  if (a.in_use != b.in_use) return a.in_use;
  if (a.since.has_value() != b.since.has_value()) return a.since.has_value();
  return a.since && *a.since > *b.since;
}

void sort_app_uses(std::vector<AppUse>& list) { std::stable_sort(list.begin(), list.end(), watchdog_app_order); }

WatchSnapshot build_watch_snapshot(os::Registry& registry, bool elevated) {
  WatchSnapshot snapshot;
  snapshot.supported = registry.present();  // no registry, no consent store: nothing to read
  for (const auto& cap : kCapabilities) {
    auto& list = snapshot.*cap.list;
    list = collect_app_uses(registry, cap.key, elevated);
    sort_app_uses(list);
  }
  return snapshot;
}

std::string write_watch_snapshot(const WatchSnapshot& snapshot) {
  json::Writer w;
  w.begin_object().field("supported", snapshot.supported);
  write_apps(w, "microphone", snapshot.microphone);
  write_apps(w, "camera", snapshot.camera);
  write_apps(w, "location", snapshot.location);
  w.end_object();
  return w.take();
}

void ActiveUses::notify(App& app, const WatchSnapshot& snapshot) {
  std::set<std::string> now;
  for (const auto& cap : kCapabilities) {
    for (const auto& use : snapshot.*cap.list) {
      if (!use.in_use) continue;
      std::string key = std::string(cap.label) + "|" + use.path;
      if (!keys_.contains(key)) show_notification(app, use.name + " started using your " + std::string(cap.label) + ".");
      now.insert(std::move(key));
    }
  }
  keys_ = std::move(now);
}

void watchdog_loop(App& app, WakeReceiver wake, std::chrono::milliseconds pause) {
  ActiveUses active;
  for (;;) {
    const std::shared_ptr<AppState> state = app.state;
    bool notify;
    {
      auto settings = state->settings.lock();
      notify = settings->notifications_enabled && settings->notify_mic_cam;
    }
    const std::string focus = state->get_watch_focus();
    const bool shown = focus == "hardware" || focus == "location";
    if (!notify && !shown) {
      if (!wake.wait(std::nullopt)) return;  // closed
      continue;
    }
    const WatchSnapshot snapshot = build_watch_snapshot(app.registry, state->elevated);
    if (notify) active.notify(app, snapshot);
    if (shown) app.shell.emit_event("watchdog://update", write_watch_snapshot(snapshot));
    if (!wake.wait(pause) && wake.closed()) return;
  }
}

std::string watchdog_snapshot(App& app) {
  return write_watch_snapshot(build_watch_snapshot(app.registry, app.state->elevated));
}

void set_watch_focus(App& app, std::string section) {
  app.state->set_watch_focus_value(std::move(section));
  app.state->wake_workers();
}

}  // namespace durvo
