#pragma once
// What the subsystems (dns/, watchdog/, shredder/) may tell the user through set-up's desktop
// parts, without reaching set-up or the tray themselves.

#include <string_view>

namespace durvo {

struct App;

// A desktop notification titled with the product name; failures are dropped.
void show_notification(App& app, std::string_view body);
// Retitles the tray's DNS item ("DNS Blocker: On" / "Off"); nothing before the tray exists.
void set_tray_dns_text(App& app, bool on);

}  // namespace durvo
