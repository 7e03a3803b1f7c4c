#include "dns/mod.h"

#include "app.h"
#include "dns/adapters.h"
#include "state.h"

namespace durvo {

void set_dns_flags(App& app, FlagValue dns_enabled, FlagValue dns_desired) {
  Settings copy;
  {
    auto locked = app.state->lock_settings();
    if (dns_enabled) locked.value.dns_enabled = *dns_enabled;
    if (dns_desired) locked.value.dns_desired = *dns_desired;
    copy = locked.value;
  }
  save_settings_to_store(app, copy);
}

void stop_dns_server(DnsState& state) {
  for (auto [mu, slot] : {std::pair{&state.server_task_mu, &state.server_task},
                          std::pair{&state.stats_task_mu, &state.stats_task}}) {
    std::optional<TaskHandle> handle;
    {
      std::lock_guard l(*mu);
      handle.swap(*slot);
    }
    if (handle) handle->abort();
  }
}

void restore_dns_on_exit(App& app) {
  if (get_session_state(app) == "elevating") return;  // the elevated copy takes the DNS over
  set_session_state(app, "clean");
  auto& dns = *app.state->dns;
  if (!dns.active.exchange(false)) return;
  if (auto backup = read_dns_backup(app)) {
    restore_all_from_backup(app.commands, *backup);
    flush_dns_cache(app.commands);
  }
  stop_dns_server(dns);
  set_dns_flags(app, false, kKeep);
}

}  // namespace durvo
