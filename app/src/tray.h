#pragma once
// The tray icon and its menu (Open, the DNS switch, Quit), their texts, and the update toast.

#include <string_view>

#include "core/errors.h"
#include "core/runtime.h"
#include "shell/shell.h"

namespace durvo {

struct App;

inline constexpr std::string_view kTrayDnsOn = "DNS Blocker: On";
inline constexpr std::string_view kTrayDnsOff = "DNS Blocker: Off";

// Builds the icon and its menu; keeps the DNS item in the shared state for retitling.
Status build_tray(App& app);

void on_tray_icon_event(App& app, const shell::TrayIconEvent& event);
void on_tray_menu_event(App& app, const std::string& id);

Task<void> tray_toggle_dns(App& app);  // the tray's DNS item: switches the blocker the other way

// Body of the notify_update command: the update toast, whose click shows the window.
void notify_update(App& app);

}  // namespace durvo
