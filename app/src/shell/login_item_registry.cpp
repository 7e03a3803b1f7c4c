#include "shell/login_item_registry.h"

#include "core/text.h"
#include "os/programs.h"
#include "os/errors.h"

namespace durvo::shell {

namespace {

// First byte of a StartupApproved value: even means on (0x02, 0x06), odd means off (0x03, 0x07).
constexpr std::uint8_t kApprovedOn = 0x02;
constexpr std::size_t kApprovedSize = 12;  // the flag word and a FILETIME of the last change

Error with_context(std::string_view what, const Error& e) {
  return Error{std::string(what) + ": " + e.text, e.os_code};
}

}  // namespace

LoginItemRegistry::LoginItemRegistry(os::Registry& registry, std::string command_line, std::string value_name)
    : registry_(registry), command_line_(std::move(command_line)), value_name_(std::move(value_name)) {}

Result<bool> LoginItemRegistry::is_enabled() {
  auto run = registry_.get_value(os::RegRoot::CurrentUser, kLoginRunKey, value_name_);
  if (!run) {
    if (os::is_not_found(run.error_info())) return false;
    return with_context("The login entry could not be read", run.error_info());
  }
  auto approved = registry_.get_value(os::RegRoot::CurrentUser, kLoginApprovedKey, value_name_);
  if (!approved) {
    if (os::is_not_found(approved.error_info())) return true;
    return with_context("The login entry's startup approval could not be read", approved.error_info());
  }
  // A companion without data carries no choice; Windows then starts the entry.
  if (approved->data.empty()) return true;
  return (approved->data[0] & 1) == 0;
}

Status LoginItemRegistry::enable() {
  if (command_line_.empty()) return make_error("The program's own path is unknown, so it cannot start at login.");
  auto run = registry_.set_value(os::RegRoot::CurrentUser, kLoginRunKey, value_name_,
                                 os::RegistryValue::string(command_line_));
  if (!run) return with_context("The login entry could not be written", run.error_info());
  // Overwrite any "off" the user chose earlier in Task Manager: enabling means it starts.
  std::vector<std::uint8_t> flag(kApprovedSize, 0);
  flag[0] = kApprovedOn;
  auto approved = registry_.set_value(os::RegRoot::CurrentUser, kLoginApprovedKey, value_name_,
                                      os::RegistryValue::binary(std::move(flag)));
  if (!approved) {
    return with_context("The login entry's startup approval could not be written", approved.error_info());
  }
  return {};
}

Status LoginItemRegistry::disable() {
  auto run = registry_.delete_value(os::RegRoot::CurrentUser, kLoginRunKey, value_name_);
  if (!run && !os::is_not_found(run.error_info())) {
    return with_context("The login entry could not be removed", run.error_info());
  }
  auto approved = registry_.delete_value(os::RegRoot::CurrentUser, kLoginApprovedKey, value_name_);
  if (!approved && !os::is_not_found(approved.error_info())) {
    return with_context("The login entry's startup approval could not be removed", approved.error_info());
  }
  return {};
}

std::string login_command_line(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  // Windows paths cannot hold a quote, so plain quotes around the path are always right.
  std::string line = "\"" + text::utf16_to_utf8_lossy(exe.u16string()) + "\"";
  for (const auto& arg : args) {
    line += ' ';
    line += os::quote_windows_argument(arg);
  }
  return line;
}

}  // namespace durvo::shell
