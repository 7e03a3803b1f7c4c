#pragma once
// The store file, settings.json in the data folder: one JSON object whose members are the
// settings, the session state and the subsystems' backups. Opened once through the store files (StoreFiles);
// every save is best effort, except where a caller must tell the user it failed.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/errors.h"

namespace durvo {

struct App;
class Store;
struct Settings;

inline constexpr const char* kSettingsFile = "settings.json";
inline constexpr std::chrono::milliseconds kStoreAutosaveDelay{100};

Result<std::shared_ptr<Store>> open_settings_store(App& app);

std::optional<std::string> get_session_state(App& app);
void set_session_state(App& app, const std::string& state);

// Sets the record in the store and writes the store file now; an error when it could not be written
// (the record then stays in the store's memory and goes with its next successful write).
Status save_settings_to_store(App& app, const Settings& s);

}  // namespace durvo
