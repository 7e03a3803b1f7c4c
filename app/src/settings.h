#pragma once
// The user's settings and the blocklist categories, and their three JSON forms: the reader (an
// object or an array of the fields in declared order), the page's reply (compact, keys in declared
// order) and the stored value (a generic object). Each record's fields are listed once, in
// settings.cpp, and every form is made from that list.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/errors.h"

namespace durvo {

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

// Missing fields keep their defaults; a wrong type fails the whole record.
Result<Settings> settings_from_value(const nlohmann::json& v);
Result<Categories> categories_from_value(const nlohmann::json& v);

std::string write_settings_json(const Settings& s);
void write_categories(json::Writer& w, const Categories& c);

nlohmann::json settings_to_value(const Settings& s);

}  // namespace durvo
