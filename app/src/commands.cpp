#include "commands.h"

#include <nlohmann/json.hpp>

#include "app.h"
#include "core/json.h"
#include "core/runtime.h"
#include "core/text.h"
#include "dns/adapters.h"
#include "dns/blocklists.h"
#include "dns/mod.h"
#include "os/files.h"
#include "os/process.h"
#include "startup.h"
#include "state.h"
#include "tray.h"
#include "update.h"
#include "watchdog/devices.h"
#include "watchdog/startup_change.h"
#include "watchdog/startup_list.h"
#include "watchdog/sysmon.h"

namespace durvo {

namespace {

using Reply = Result<std::string>;  // the reply's JSON text, or the rejection text

const std::string kNull = "null";

// The arguments of one call, read key by key in the command's own order.
class Args {
 public:
  Args(std::string command, std::string_view json_text) : command_(std::move(command)) {
    if (auto parsed = json::parse_strict(json_text); parsed && parsed->is_object()) object_ = std::move(*parsed);
  }

  template <class T>
  Result<T> get(std::string_view key, Result<T> (*read)(const json::Value&)) const {
    auto it = object_.find(key);
    if (it == object_.end()) return invalid(key, "command " + command_ + " missing required key " + std::string(key));
    auto value = read(*it);
    if (!value) return invalid(key, value.error());
    return value;
  }

 private:
  Error invalid(std::string_view key, const std::string& reason) const {
    return make_error("invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + reason);
  }

  std::string command_;
  json::Value object_ = json::Value::object();
};

Result<std::string> read_text(const json::Value& v) { return json::read_string(v); }

std::string json_bool(bool b) { return b ? "true" : "false"; }
std::string json_string(std::string_view s) { return json::Writer().value(s).take(); }

Reply platform_info(App& app, const Args&) {
  const bool recovered = app.state->recovered_dns.exchange(false);
#ifdef _WIN32
  const char* os_name = "windows";
#else
  const char* os_name = "linux";
#endif
  return json::dump_compact({{"os", os_name}, {"elevated", app.state->elevated}, {"recovered_dns", recovered}});
}

Reply get_settings_command(App& app, const Args&) { return write_settings_json(get_settings(app)); }

Reply save_settings_command(App& app, const Args& args) {
  auto received = args.get<Settings>("settings", settings_from_value);
  if (!received) return Error{received.error()};
  auto saved = save_settings(app, std::move(*received));
  if (!saved) return Error{saved.error()};
  return write_settings_json(*saved);
}

Reply restart_as_admin_command(App& app, const Args&) { return json_bool(restart_as_admin(app)); }

Reply notify_update_command(App& app, const Args&) {
  notify_update(app);
  return kNull;
}

Reply open_external(App& app, const Args& args) {
  auto url = args.get<std::string>("url", read_text);
  if (!url) return Error{url.error()};
  if (auto opened = app.shell.open_url_external(*url); !opened) return Error{opened.error()};
  return kNull;
}

Reply uninstall_app(App& app, const Args&) {
  const bool dns_enabled = app.state->settings_copy().dns_enabled;
  app.state->dns->active.store(false);
  stop_dns_server(*app.state->dns);

  if (dns_enabled) {
    auto backup = read_dns_backup(app);
    if (!backup || backup->empty())
      return make_error("No saved DNS configuration was found, so it could not be restored.");
    restore_all_from_backup(app.commands, *backup);
    flush_dns_cache(app.commands);
    for (const auto& adapter : list_adapters_dns(app.adapters, app.registry)) {
      if (points_to_loopback(adapter.ipv4) || points_to_loopback(adapter.ipv6))
        return make_error(
            "Your DNS settings could not be fully restored, so durvo Vorle was not removed. Turn the DNS "
            "blocker off, then try again.");
    }
  }
  set_dns_flags(app, false, false);
  (void)app.login.disable_launch_at_login();

  const Error not_found = make_error(
      "The durvo Vorle uninstaller could not be found. Please remove it from Windows Settings instead.");
  if (!app.exe_path || !app.exe_path->has_parent_path()) return not_found;
  auto uninstaller = find_uninstaller(app.exe_path->parent_path());
  if (!uninstaller) return not_found;
  if (auto started = os::start_detached(*uninstaller, uninstaller->parent_path()); !started)
    return Error{started.error()};
  app.shell.exit_app(0);
  return kNull;
}

Task<Reply> check_update_command(App& app, Args) { co_return co_await check_update(app); }

Reply dns_status(App& app, const Args&) { return write_dns_status_json(dns_status_snapshot(app)); }

Task<Reply> dns_set_enabled(App& app, Args args) {
  auto enabled = args.get<bool>("enabled", json::read_bool);
  if (!enabled) co_return Error{enabled.error()};
  if (*enabled) {
    auto on = co_await enable_dns_blocker(app);
    if (!on) co_return Error{on.error()};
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
  if (!restored) co_return Error{restored.error()};
  co_return json_string(*restored);
}

Reply watchdog_snapshot_command(App& app, const Args&) { return watchdog_snapshot(app); }

Reply set_watch_focus_command(App& app, const Args& args) {
  auto section = args.get<std::string>("section", read_text);
  if (!section) return Error{section.error()};
  set_watch_focus(app, std::move(*section));
  return kNull;
}

Result<std::uint32_t> read_pid(const json::Value& v) {
  auto n = json::read_unsigned(v, UINT32_MAX, "u32");
  if (!n) return n.error_info();
  return static_cast<std::uint32_t>(*n);
}

Reply end_process_command(App& app, const Args& args) {
  auto pid = args.get<std::uint32_t>("pid", read_pid);
  if (!pid) return Error{pid.error()};
  auto name = args.get<std::string>("name", read_text);
  if (!name) return Error{name.error()};
  if (auto ended = end_process(app, *pid, *name); !ended) return ended.error_info();
  return kNull;
}

Task<Reply> startup_list_command(App& app, Args) {
  auto body = [&app] { return startup_list_job(app); };
  auto job = co_await app.runtime.spawn_blocking_job(std::move(body));
  if (!job) co_return std::string("[]");  // the job failed as a task
  co_return write_startup_entries(*job);
}

using StartupJob = Status (*)(App&, const StartupTarget&);

Task<Reply> run_startup_job(App& app, const Args& args, StartupJob job_body) {
  auto target = args.get<StartupTarget>("target", decode_startup_target);
  if (!target) co_return Error{target.error()};
  auto body = [&app, job_body, t = std::move(*target)] { return job_body(app, t); };
  auto job = co_await app.runtime.spawn_blocking_job(std::move(body));
  if (!job) co_return Error{job.error()};
  if (!*job) co_return Error{job->error_info()};
  co_return kNull;
}

Task<Reply> startup_disable_command(App& app, Args args) { co_return co_await run_startup_job(app, args, startup_disable_job); }
Task<Reply> startup_restore_command(App& app, Args args) { co_return co_await run_startup_job(app, args, startup_restore_job); }
Task<Reply> startup_delete_command(App& app, Args args) { co_return co_await run_startup_job(app, args, startup_delete_job); }

using UiBody = Reply (*)(App&, const Args&);
using TaskBody = Task<Reply> (*)(App&, Args);

struct Command {
  std::string_view name;
  UiBody ui = nullptr;      // runs inside the dispatch on the UI thread
  TaskBody task = nullptr;  // runs as a task on the runtime
};

constexpr Command kCommands[] = {
    {"platform_info", platform_info},
    {"get_settings", get_settings_command},
    {"save_settings", save_settings_command},
    {"restart_as_admin", restart_as_admin_command},
    {"notify_update", notify_update_command},
    {"check_update", nullptr, check_update_command},
    {"open_external", open_external},
    {"uninstall_app", uninstall_app},
    {"dns_status", dns_status},
    {"dns_set_enabled", nullptr, dns_set_enabled},
    {"dns_update_blocklists", nullptr, dns_update_blocklists},
    {"dns_restore_manual", nullptr, dns_restore_manual_command},
    {"watchdog_snapshot", watchdog_snapshot_command},
    {"set_watch_focus", set_watch_focus_command},
    {"end_process", end_process_command},
    {"startup_list", nullptr, startup_list_command},
    {"startup_disable", nullptr, startup_disable_command},
    {"startup_restore", nullptr, startup_restore_command},
    {"startup_delete", nullptr, startup_delete_command},
};

Task<void> run_task_command(App& app, TaskBody body, Args args, ReplyFn reply) {
  Reply out = make_error("The command did not finish.");
  try {
    auto task = body(app, std::move(args));
    out = co_await std::move(task);
  } catch (const std::exception& e) {
    out = make_error(e.what());
  }
  reply(std::move(out));
}

}  // namespace

bool dispatch_command(App& app, CommandRequest request) {
  for (const auto& command : kCommands) {
    if (command.name != request.name) continue;
    Args args(request.name, request.args_json);
    if (command.ui) {
      request.reply(command.ui(app, args));
    } else {
      app.runtime.spawn_task(run_task_command(app, command.task, std::move(args), std::move(request.reply)));
    }
    return true;
  }
  return false;
}

std::optional<std::filesystem::path> find_uninstaller(const std::filesystem::path& folder) {
  std::error_code ec;
  auto direct = folder / "uninstall.exe";
  if (std::filesystem::exists(direct, ec)) return direct;
  std::filesystem::directory_iterator it(folder, ec), end;
  if (ec) return std::nullopt;
  for (; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    auto name = os::path_to_utf8_strict(it->path().filename());
    auto ext = os::path_to_utf8_strict(it->path().extension());
    if (!name || !ext) continue;  // a name that is not text cannot be the uninstaller
    std::string lower_ext;
    for (char c : *ext) lower_ext += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (lower_ext == ".exe" && text::to_lower(*name).find("uninstall") != std::string::npos) return it->path();
  }
  return std::nullopt;
}

}  // namespace durvo
