#include "watchdog/startup_change.h"

#include <array>
#include <functional>

#include "app.h"
#include "os/errors.h"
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
constexpr int kErrorFileNotFound = 2;   // ERROR_FILE_NOT_FOUND, ENOENT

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

// 255 bytes: the limit of Linux file systems, and within Windows' 255 UTF-16 units.
constexpr std::size_t kMaxFileNameBytes = 255;

std::uint64_t fnv1a_64(std::string_view s) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// The start of the name, cut on a character boundary, then "~" and 16 hex digits of the whole
// name's hash: the same name always gives the same file.
std::string shortened_name(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string suffix = "~";
  const std::uint64_t h = fnv1a_64(name);
  for (int shift = 60; shift >= 0; shift -= 4) suffix += kHex[(h >> shift) & 0xF];
  std::size_t keep = kMaxFileNameBytes - suffix.size();
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;  // not inside a character
  return std::string(name.substr(0, keep)) + suffix;
}

bool usable_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.back() == '.' || name.back() == ' ') return false;
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20) return false;
    if (std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) return false;
  }
  return true;
}

// Names equal once lower-cased share an id but are two entries: each goes with its own name.
void remove_entry(std::vector<BackupEntry>& list, const std::string& id, const std::string& name) {
  std::erase_if(list, [&](const BackupEntry& e) { return e.id == id && e.name == name; });
}

// The row of the target exactly: id, name, location, scope (and so source).
template <class Entry>
bool names_row(const Entry& e, const StartupTarget& t, const std::string& id) {
  return e.id == id && e.name == t.name && e.location == t.location && e.scope == t.scope && e.source == t.source;
}

const BackupEntry* find_saved(const std::vector<BackupEntry>& list, const StartupTarget& t, const std::string& id) {
  for (const auto& e : list) {
    if (names_row(e, t, id)) return &e;
  }
  return nullptr;
}

std::optional<StartupEntry> find_live_entry(App& app, const StartupTarget& t, const std::string& id) {
  for (auto& e : list_live_startup_entries(app)) {
    if (names_row(e, t, id)) return std::move(e);
  }
  return std::nullopt;
}

// Where a disabled Startup file goes back: directly inside the Startup folder of its scope, under
// the file name of its stored path. None when that name could lead elsewhere.
std::optional<fs::path> restore_destination(App& app, os::FolderScope scope, const std::string& original_path) {
  auto folder = app.folders.startup(scope);
  if (!folder) return std::nullopt;
  const auto name = os::path_to_utf8_strict(os::path_from_utf8(original_path).filename());
  if (!name || !usable_file_name(*name) || is_device_name(*name)) return std::nullopt;
  return *folder / os::path_from_utf8(*name);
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
  if (out.size() > kMaxFileNameBytes) out = shortened_name(out);
  return out;
}

Status move_file(const fs::path& from, const fs::path& to) {
  if (os::rename_replacing(from, to)) return {};
  if (auto copied = os::copy_replacing(from, to); !copied) return copied;
  return os::delete_file(from);  // on failure the copy stays at the destination
}

Status startup_disable_job(App& app, const StartupTarget& t) {
  if (classify_startup_entry(t.name, t.command, t.source)) return make_error("This entry is protected and cannot be changed.");
  // Only what the listing gives can be disabled; the schedule of tasks is never listed.
  if (!run_key_path(t.source) && t.source != "folder") return make_error("This entry cannot be disabled.");
  const std::string id = make_entry_id(t.source, t.scope, t.name);
  // The page names a row of the listing; the change acts on that row as listed now, never on
  // a path or name the request alone gives.
  const auto live = find_live_entry(app, t, id);
  if (!live) return os::os_error(kErrorFileNotFound);
  if (live->is_protected) return make_error("This entry is protected and cannot be changed.");
  BackupEntry entry{id, live->name, live->command, live->location, live->source, live->scope, 0, {}, {}, {}};

  BackupListEdit edit(app);
  auto& list = edit.entries();
  for (const auto& saved : list) {
    if (saved.id == id && saved.name != live->name) return make_error(std::string(kSharedIdText));
  }
  remove_entry(list, id, live->name);  // an older backup of this entry gives way to the new one

  // First everything the backup needs; the system is changed only once the backup is on disk.
  std::function<Status()> change;
  if (auto key = run_key_path(live->source)) {
    const os::RegRoot root = scope_root(live->scope);
    auto value = app.registry.get_value(root, *key, live->name);
    if (!value) return value.error_info();
    if (value->type >= 12) return os::os_error(kErrorBadFileType);
    entry.value_type = value->type;
    entry.value_bytes = std::move(value->data);
    change = [&app, root, key, name = live->name] { return app.registry.delete_value(root, *key, name); };
  } else {
    const fs::path file = os::path_from_utf8(live->command);
    const auto file_name = os::path_to_utf8_strict(file.filename());
    if (!file_name || file_name->empty()) return make_error("This startup file could not be read.");
    auto folder = startup_backup_folder(app);
    if (!folder) return make_error("Could not find the app data folder.");
    auto backup_name = backup_file_name(id, *file_name);
    if (!backup_name) return make_error("This startup file could not be read.");
    if (auto made = os::create_folders(*folder); !made) return made;
    const fs::path backup = *folder / os::path_from_utf8(*backup_name);
    entry.original_path = live->command;
    entry.backup_path = os::path_to_utf8(backup);
    change = [file, backup] { return move_file(file, backup); };
  }

  list.push_back(std::move(entry));
  if (auto stored = edit.store(); !stored) return stored;
  if (auto changed = change(); !changed) {
    (void)edit.revert();  // the list as it was before this call, older backups and all
    return changed;
  }
  return {};
}

Status startup_restore_job(App& app, const StartupTarget& t) {
  const std::string id = make_entry_id(t.source, t.scope, t.name);
  BackupListEdit edit(app);
  const BackupEntry* found = find_saved(edit.entries(), t, id);
  if (!found) return make_error("No saved copy of this entry was found.");
  const BackupEntry saved = *found;
  const Error refused = make_error("This entry cannot be restored.");
  // The stored list is writable by any program of the user: only a scope the listing gives.
  const auto folder_scope = startup_folder_scope(saved.scope);
  if (!folder_scope) return refused;

  Status put_back;
  if (auto key = run_key_path(saved.source)) {
    put_back = app.registry.set_value(scope_root(saved.scope), *key, saved.name,
                                      os::RegistryValue{restored_type(saved.value_type), saved.value_bytes});
  } else if (saved.source == "folder") {
    auto destination = restore_destination(app, *folder_scope, saved.original_path);
    if (!destination || !inside_backup_folder(app, saved.backup_path)) return refused;
    put_back = move_file(os::path_from_utf8(saved.backup_path), *destination);
  } else {
    return refused;
  }
  if (!put_back) return put_back;
  remove_entry(edit.entries(), id, saved.name);
  (void)edit.store();
  return {};
}

Status startup_delete_job(App& app, const StartupTarget& t) {
  const std::string id = make_entry_id(t.source, t.scope, t.name);
  BackupListEdit edit(app);
  const BackupEntry* found = find_saved(edit.entries(), t, id);
  if (!found) return make_error("No saved copy of this entry was found.");
  const BackupEntry saved = *found;
  if (saved.source == "folder" && inside_backup_folder(app, saved.backup_path))
    (void)os::delete_file(os::path_from_utf8(saved.backup_path));
  // A task is never disabled here (tasks are not listed), so a saved task names whatever the
  // stored list says: neither restore nor delete hands it to schtasks, delete only forgets it.
  remove_entry(edit.entries(), id, saved.name);
  (void)edit.store();
  return {};
}

}  // namespace durvo
