// The DNS blocker's commands: status, the switch, the list update and the manual repair.

#include "app.h"
#include "app_state.h"
#include "command_table.h"
#include "dns/adapters.h"
#include "dns/blocker.h"
#include "dns/blocklists.h"

namespace durvo {

namespace {

Reply dns_status(App& app, const Args&) { return write_dns_status_json(dns_status_snapshot(app)); }

Task<Reply> dns_set_enabled(App& app, Args args) {
  auto enabled = args.get<bool>("enabled", json::read_bool);
  if (!enabled) co_return enabled.error_info();
  if (*enabled) {
    auto on = co_await enable_dns_blocker(app);
    if (!on) co_return on.error_info();
  } else {
    co_await disable_dns_blocker(app);
  }
  co_return write_dns_status_json(dns_status_snapshot(app));
}

Task<Reply> dns_update_blocklists(App& app, Args) {
  co_await update_blocklists(app, app.state->dns);
  co_return write_dns_status_json(dns_status_snapshot(app));
}

Task<Reply> dns_restore_manual_command(App& app, Args) {
  auto restored = co_await dns_restore_manual(app);
  if (!restored) co_return restored.error_info();
  co_return json_string(*restored);
}

constexpr CommandRow kRows[] = {
    {"dns_status", dns_status},
    {"dns_set_enabled", nullptr, dns_set_enabled},
    {"dns_update_blocklists", nullptr, dns_update_blocklists},
    {"dns_restore_manual", nullptr, dns_restore_manual_command},
};

}  // namespace

std::span<const CommandRow> dns_command_rows() { return kRows; }

}  // namespace durvo
