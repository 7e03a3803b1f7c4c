#pragma once
// The rows of the command table. Each subsystem brings its own rows (a name and a body that runs
// either inside the dispatch on the UI thread or as a task on the runtime); commands.cpp joins
// them. Include only from the files that define rows.

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "core/json.h"
#include "core/runtime.h"

namespace durvo {

struct App;

using Reply = Result<std::string>;  // the reply's JSON text, or the rejection text

// The arguments of one call, read key by key in the command's own order.
class Args {
 public:
  Args(std::string command, std::string_view json_text);

  template <class T>
  Result<T> get(std::string_view key, Result<T> (*read)(const json::Value&)) const {
    if (!parse_error_.empty()) return invalid(key, parse_error_);
    auto it = object_.find(key);
    if (it == object_.end()) return invalid(key, "command " + command_ + " missing required key " + std::string(key));
    auto value = read(*it);
    if (!value) return invalid(key, value.error());
    return value;
  }

 private:
  Error invalid(std::string_view key, const std::string& reason) const;

  std::string command_;
  std::string parse_error_;  // not JSON, or a key repeated anywhere in it
  json::Value object_ = json::Value::object();
};

using UiBody = Reply (*)(App&, const Args&);
using TaskBody = Task<Reply> (*)(App&, Args);

struct CommandRow {
  std::string_view name;
  UiBody ui = nullptr;      // runs inside the dispatch on the UI thread
  TaskBody task = nullptr;  // runs as a task on the runtime
};

// The rows of each subsystem, in the order of the command table.
std::span<const CommandRow> app_command_rows();  // app_commands.cpp
std::span<const CommandRow> dns_command_rows();  // dns/commands.cpp
std::span<const CommandRow> watchdog_command_rows();  // watchdog/commands.cpp
std::span<const CommandRow> shredder_command_rows();  // shredder/commands.cpp

// Small reply helpers.
inline const std::string kNullReply = "null";
inline std::string json_bool(bool b) { return b ? "true" : "false"; }
inline std::string json_string(std::string_view s) { return json::Writer().value(s).take(); }

}  // namespace durvo
