// The Watchdog's commands: the device-use snapshot and the watch focus, ending a process, and the
// startup entries (listing and the three changes run on the blocking pool).

#include "app.h"
#include "command_table.h"
#include "watchdog/devices.h"
#include "watchdog/startup_change.h"
#include "watchdog/startup_list.h"
#include "watchdog/sysmon.h"

namespace durvo {

namespace {

Result<std::string> read_text(const json::Value& v) { return json::read_string(v); }

Result<std::uint32_t> read_pid(const json::Value& v) {
  auto n = json::read_unsigned(v, UINT32_MAX, "u32");
  if (!n) return n.error_info();
  return static_cast<std::uint32_t>(*n);
}

Reply watchdog_snapshot_command(App& app, const Args&) { return watchdog_snapshot(app); }

Reply set_watch_focus_command(App& app, const Args& args) {
  auto section = args.get<std::string>("section", read_text);
  if (!section) return section.error_info();
  set_watch_focus(app, std::move(*section));
  return kNullReply;
}

Reply end_process_command(App& app, const Args& args) {
  auto pid = args.get<std::uint32_t>("pid", read_pid);
  if (!pid) return pid.error_info();
  auto name = args.get<std::string>("name", read_text);
  if (!name) return name.error_info();
  if (auto ended = end_process(app, *pid, *name); !ended) return ended.error_info();
  return kNullReply;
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
  if (!target) co_return target.error_info();
  auto body = [&app, job_body, t = std::move(*target)] { return job_body(app, t); };
  auto job = co_await app.runtime.spawn_blocking_job(std::move(body));
  if (!job) co_return job.error_info();
  if (!*job) co_return job->error_info();
  co_return kNullReply;
}

Task<Reply> startup_disable(App& app, Args args) { co_return co_await run_startup_job(app, args, startup_disable_job); }
Task<Reply> startup_restore(App& app, Args args) { co_return co_await run_startup_job(app, args, startup_restore_job); }
Task<Reply> startup_delete(App& app, Args args) { co_return co_await run_startup_job(app, args, startup_delete_job); }

constexpr CommandRow kRows[] = {
    {"watchdog_snapshot", watchdog_snapshot_command},
    {"set_watch_focus", set_watch_focus_command},
    {"end_process", end_process_command},
    {"startup_list", nullptr, startup_list_command},
    {"startup_disable", nullptr, startup_disable},
    {"startup_restore", nullptr, startup_restore},
    {"startup_delete", nullptr, startup_delete},
};

}  // namespace

std::span<const CommandRow> watchdog_command_rows() { return kRows; }

}  // namespace durvo
