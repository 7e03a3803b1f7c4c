#include "store_file.h"

#include <nlohmann/json.hpp>

#include "app.h"
#include "settings.h"
#include "shell/store.h"

namespace durvo {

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

}  // namespace durvo
