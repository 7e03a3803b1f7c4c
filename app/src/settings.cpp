#include "settings.h"

#include <array>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "core/json.h"

namespace durvo {

namespace {

template <class Record, class T>
struct Field {
  std::string_view name;
  T Record::*member;
};

constexpr std::tuple kCategoryFields{
    Field<Categories, bool>{"ads", &Categories::ads},
    Field<Categories, bool>{"trackers", &Categories::trackers},
    Field<Categories, bool>{"malware", &Categories::malware},
    Field<Categories, bool>{"gambling", &Categories::gambling},
    Field<Categories, bool>{"adult", &Categories::adult},
    Field<Categories, bool>{"social", &Categories::social},
};

constexpr std::tuple kSettingsFields{
    Field<Settings, bool>{"launch_on_startup", &Settings::launch_on_startup},
    Field<Settings, bool>{"start_minimized", &Settings::start_minimized},
    Field<Settings, bool>{"close_to_tray", &Settings::close_to_tray},
    Field<Settings, bool>{"notifications_enabled", &Settings::notifications_enabled},
    Field<Settings, bool>{"notify_mic_cam", &Settings::notify_mic_cam},
    Field<Settings, bool>{"notify_dns", &Settings::notify_dns},
    Field<Settings, std::uint8_t>{"shredder_passes", &Settings::shredder_passes},
    Field<Settings, bool>{"auto_update_blocklists", &Settings::auto_update_blocklists},
    Field<Settings, bool>{"dns_enabled", &Settings::dns_enabled},
    Field<Settings, bool>{"dns_desired", &Settings::dns_desired},
    Field<Settings, std::string>{"dismissed_update_version", &Settings::dismissed_update_version},
    Field<Settings, std::string>{"theme", &Settings::theme},
    Field<Settings, std::string>{"language", &Settings::language},
    Field<Settings, Categories>{"categories", &Settings::categories},
    Field<Settings, std::vector<std::string>>{"allowlist", &Settings::allowlist},
};

// One reader, writer and generic form per field type.
template <class T>
Status assign(T& field, Result<T> read) {
  if (!read) return read.error_info();
  field = std::move(*read);
  return {};
}
Status read_into(const json::Value& v, bool& out) { return assign(out, json::read_bool(v)); }
Status read_into(const json::Value& v, std::string& out) { return assign(out, json::read_string(v)); }
Status read_into(const json::Value& v, std::vector<std::string>& out) { return assign(out, json::read_string_list(v)); }
Status read_into(const json::Value& v, Categories& out) { return assign(out, categories_from_value(v)); }
Status read_into(const json::Value& v, std::uint8_t& out) {
  auto n = json::read_unsigned(v, 255, "u8");
  if (!n) return n.error_info();
  out = static_cast<std::uint8_t>(*n);
  return {};
}

template <class T>
void write_value(json::Writer& w, const T& v) { w.value(v); }
void write_value(json::Writer& w, std::uint8_t v) { w.value(static_cast<std::uint64_t>(v)); }
void write_value(json::Writer& w, const Categories& c) { write_categories(w, c); }

template <class Fields>
nlohmann::json record_to_value(const auto& record, const Fields& fields);
template <class T>
nlohmann::json to_value(const T& v) { return v; }
nlohmann::json to_value(const Categories& c) { return record_to_value(c, kCategoryFields); }

template <class Fields>
constexpr auto field_specs(const Fields& fields) {
  return std::apply([](const auto&... f) { return std::array<json::FieldSpec, sizeof...(f)>{json::FieldSpec{f.name}...}; },
                    fields);
}

template <class Record, class Fields>
Result<Record> read_fields(const nlohmann::json& v, std::string_view expecting, const Fields& fields) {
  static const auto specs = field_specs(fields);
  Record record;
  auto read = json::read_record(v, expecting, specs, [&](std::size_t index, const json::Value& value) {
    Status status;
    std::size_t i = 0;
    std::apply([&](const auto&... f) { ((i++ == index ? (void)(status = read_into(value, record.*f.member)) : (void)0), ...); },
               fields);
    return status;
  });
  if (!read) return read.error_info();
  return record;
}

template <class Fields>
void write_fields(json::Writer& w, const auto& record, const Fields& fields) {
  w.begin_object();
  std::apply([&](const auto&... f) { ((w.key(f.name), write_value(w, record.*f.member)), ...); }, fields);
  w.end_object();
}

template <class Fields>
nlohmann::json record_to_value(const auto& record, const Fields& fields) {
  nlohmann::json out = nlohmann::json::object();
  std::apply([&](const auto&... f) { ((out[std::string(f.name)] = to_value(record.*f.member)), ...); }, fields);
  return out;
}

}  // namespace

Settings default_settings() { return Settings{}; }

Result<Categories> categories_from_value(const nlohmann::json& v) {
  return read_fields<Categories>(v, "struct Categories", kCategoryFields);
}

Result<Settings> settings_from_value(const nlohmann::json& v) {
  return read_fields<Settings>(v, "struct Settings", kSettingsFields);
}

void write_categories(json::Writer& w, const Categories& c) { write_fields(w, c, kCategoryFields); }

std::string write_settings_json(const Settings& s) {
  json::Writer w;
  write_fields(w, s, kSettingsFields);
  return w.take();
}

nlohmann::json settings_to_value(const Settings& s) { return record_to_value(s, kSettingsFields); }

}  // namespace durvo
