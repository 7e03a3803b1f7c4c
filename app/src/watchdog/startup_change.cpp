#include "watchdog/startup_change.h"

#include <array>
#include <functional>

#include "app.h"
#include "core/text.h"
#include "os/programs.h"
#include "os/errors.h"
#include "os/file_moves.h"
#include "os/files.h"
#include "os/registry.h"
#include "shell/store.h"
#include "watchdog/startup_backup.h"
#include "watchdog/startup_list.h"

namespace durvo {

namespace {

namespace fs = std::filesystem;

constexpr std::array<json::FieldSpec, 5> kTargetFields{{
    {"name", true}, {"command", true}, {"location", true}, {"source", true}, {"scope", true},
}};

constexpr int kErrorBadFileType = 222;  // ERROR_BAD_FILE_TYPE

std::optional<fs::path> startup_backup_folder(App& app) {
  const auto& data = app.stores.data_folder();
  if (!data) return std::nullopt;
  return *data / "startup-backup";
}

// A stored backup path names a file directly inside the startup-backup folder: the store file
// could have been changed by another program, and restore and delete act on what it says.
bool inside_backup_folder(App& app, const std::string& stored) {
  auto folder = startup_backup_folder(app);
  if (!folder || stored.empty()) return false;
  const fs::path p = os::path_from_utf8(stored).lexically_normal();
  const auto name = os::path_to_utf8(p.filename());
  if (name.empty() || name == "." || name == "..") return false;
  return p.parent_path() == folder->lexically_normal();
}

// The type RegSetValueExW is given on restore: the string types and the numbers as they were,
// every other type as REG_SZ; the bytes go back unchanged.
std::uint32_t restored_type(std::uint32_t stored) {
  switch (stored) {
    case 0: case 1: case 2: case 3: case 4: case 7: case 11:
      return stored;
    default:
      return 1;
  }
}

bool is_device_name(std::string_view name) {
  std::string base;
  for (char c : name.substr(0, name.find('.'))) base += c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
  while (!base.empty() && base.back() == ' ') base.pop_back();
  static constexpr std::string_view kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (auto d : kDevices) {
    if (base == d) return true;
  }
  if (base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '0' && base[3] <= '9')
    return true;
  // COM¹, COM², COM³ and the same for LPT (superscript digits in UTF-8).
  if (base.size() == 5 && (base.starts_with("COM") || base.starts_with("LPT")) &&
      (base.substr(3) == "\xC2\xB9" || base.substr(3) == "\xC2\xB2" || base.substr(3) == "\xC2\xB3"))
    return true;
  return false;
}

bool usable_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.back() == '.' || name.back() == ' ') return false;
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20) return false;
    if (std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) return false;
  }
  return true;
}

void remove_id(std::vector<BackupEntry>& list, const std::string& id) {
  std::erase_if(list, [&](const BackupEntry& e) { return e.id == id; });
}

const BackupEntry* find_id(const std::vector<BackupEntry>& list, const std::string& id) {
  for (const auto& e : list) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

Status schtasks_change(App& app, const std::string& task, std::string_view flag) {
  return run_schtasks_checked(app.programs, "/Change", "/TN", task, flag);
}

}  // namespace

Result<StartupTarget> decode_startup_target(const json::Value& value) {
  StartupTarget t;
  std::string* fields[] = {&t.name, &t.command, &t.location, &t.source, &t.scope};
  auto read = json::read_record(value, "struct StartupTarget", kTargetFields,
                                [&](std::size_t i, const json::Value& f) -> Status {
                                  auto s = json::read_string(f);
                                  if (!s) return s.error_info();
                                  *fields[i] = std::move(*s);
                                  return {};
                                });
  if (!read) return read.error_info();
  return t;
}

std::optional<std::string_view> run_key_path(std::string_view source) {
  if (source == "run") return kRunKey;
  if (source == "runonce") return kRunOnceKey;
  return std::nullopt;
}

std::optional<std::string> backup_file_name(std::string_view id, std::string_view file_name) {
  if (!usable_file_name(file_name)) return std::nullopt;
  std::string out;
  // One "_" per character, however many bytes it takes.
  for (std::size_t i = 0; i < id.size();) {
    const auto c = static_cast<unsigned char>(id[i]);
    std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out += alnum ? static_cast<char>(c) : '_';
    i += std::min(len, id.size() - i);
  }
  out += '-';
  out += file_name;
  if (is_device_name(out)) return std::nullopt;
  return out;
}

Status move_file(const fs::path& from, const fs::path& to) {
  if (os::rename_replacing(from, to)) return {};
  if (auto copied = os::copy_replacing(from, to); !copied) return copied;
  return os::delete_file(from);  // on failure the copy stays at the destination
}

Status run_schtasks_checked(os::CommandRunner& runner, std::string_view a, std::string_view b, std::string_view c,
                            std::string_view d) {
  auto ran = runner.run("schtasks", {std::string(a), std::string(b), std::string(c), std::string(d)});
  if (!ran) return ran.error_info();
  if (ran->exit_code == 0) return {};
  const std::string err = text::utf8_lossy(ran->stderr_bytes);
  const std::string_view trimmed = text::trim(err);
  if (!trimmed.empty()) return make_error(std::string(trimmed));
  return make_error("The scheduled task could not be changed.");
}

Status startup_disable_job(App& app, const StartupTarget& t) {
  if (classify_startup_entry(t.name, t.command, t.source)) return make_error("This entry is protected and cannot be changed.");
  const std::string id = make_entry_id(t.source, t.scope, t.name);
  BackupEntry entry{id, t.name, t.command, t.location, t.source, t.scope};

  BackupListEdit edit(app);
  auto& list = edit.entries();
  remove_id(list, id);

  // First everything the backup needs; the system is changed only once the backup is on disk.
  std::function<Status()> change;
  if (auto key = run_key_path(t.source)) {
    const os::RegRoot root = scope_root(t.scope);
    auto value = app.registry.get_value(root, *key, t.name);
    if (!value) return value.error_info();
    if (value->type >= 12) return os::os_error(kErrorBadFileType);
    entry.value_type = value->type;
    entry.value_bytes = std::move(value->data);
    change = [&app, root, key, &t] { return app.registry.delete_value(root, *key, t.name); };
  } else if (t.source == "task") {
    change = [&app, &t] { return schtasks_change(app, t.name, "/DISABLE"); };
  } else if (t.source == "folder") {
    const fs::path file = os::path_from_utf8(t.command);
    const auto file_name = os::path_to_utf8_strict(file.filename());
    if (!file_name || file_name->empty()) return make_error("This startup file could not be read.");
    auto folder = startup_backup_folder(app);
    if (!folder) return make_error("Could not find the app data folder.");
    auto backup_name = backup_file_name(id, *file_name);
    if (!backup_name) return make_error("This startup file could not be read.");
    if (auto made = os::create_folders(*folder); !made) return made;
    const fs::path backup = *folder / os::path_from_utf8(*backup_name);
    entry.original_path = t.command;
    entry.backup_path = os::path_to_utf8(backup);
    change = [file, backup] { return move_file(file, backup); };
  } else {
    return make_error("This entry cannot be disabled.");
  }

  list.push_back(std::move(entry));
  if (auto stored = edit.store(); !stored) return stored;
  if (auto changed = change(); !changed) {
    remove_id(list, id);
    (void)edit.store();
    return changed;
  }
  return {};
}

Status startup_restore_job(App& app, const StartupTarget& t) {
  const std::string id = make_entry_id(t.source, t.scope, t.name);
  BackupListEdit edit(app);
  const BackupEntry* found = find_id(edit.entries(), id);
  if (!found) return make_error("No saved copy of this entry was found.");
  const BackupEntry saved = *found;

  Status put_back;
  if (auto key = run_key_path(saved.source)) {
    put_back = app.registry.set_value(scope_root(saved.scope), *key, saved.name,
                                      os::RegistryValue{restored_type(saved.value_type), saved.value_bytes});
  } else if (saved.source == "task") {
    put_back = schtasks_change(app, saved.name, "/ENABLE");
  } else if (saved.source == "folder" && inside_backup_folder(app, saved.backup_path)) {
    put_back = move_file(os::path_from_utf8(saved.backup_path), os::path_from_utf8(saved.original_path));
  } else {
    return make_error("This entry cannot be restored.");
  }
  if (!put_back) return put_back;
  remove_id(edit.entries(), id);
  (void)edit.store();
  return {};
}

Status startup_delete_job(App& app, const StartupTarget& t) {
  const std::string id = make_entry_id(t.source, t.scope, t.name);
  BackupListEdit edit(app);
  const BackupEntry* saved = find_id(edit.entries(), id);
  if (t.source == "folder" && saved && inside_backup_folder(app, saved->backup_path))
    (void)os::delete_file(os::path_from_utf8(saved->backup_path));
  if (t.source == "task") {
    if (auto deleted = run_schtasks_checked(app.programs, "/Delete", "/F", "/TN", t.name); !deleted) return deleted;
  }
  remove_id(edit.entries(), id);
  (void)edit.store();
  return {};
}

}  // namespace durvo
