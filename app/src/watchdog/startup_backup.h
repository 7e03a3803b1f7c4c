#pragma once
// The saved copies of disabled startup entries, kept under "startup_backup" in the store file.
// Every change of the list goes through BackupListEdit, which holds one lock from reading the list
// to storing it, so two jobs at the same moment never overwrite each other's entry.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/errors.h"

namespace durvo {

struct App;

struct BackupEntry {
  std::string id;
  std::string name;
  std::string command;
  std::string location;
  std::string source;  // "run", "runonce", "task" or "folder"
  std::string scope;
  std::uint32_t value_type = 0;            // registry entries: the value's type
  std::vector<std::uint8_t> value_bytes;   // registry entries: the data as read
  std::string original_path;               // folder entries: where the file was
  std::string backup_path;                 // folder entries: where it is now
  bool operator==(const BackupEntry&) const = default;
};

// The whole stored list; empty when there is none or any part of it cannot be read.
std::vector<BackupEntry> load_startup_backup(App& app);
// Stores the whole list and writes the store file now.
Status save_startup_backup(App& app, const std::vector<BackupEntry>& list);

Result<std::vector<BackupEntry>> backup_list_from_value(const nlohmann::json& value);
nlohmann::json backup_list_to_value(const std::vector<BackupEntry>& list);

class BackupListEdit {
 public:
  explicit BackupListEdit(App& app);  // waits for the lock, then reads the list
  std::vector<BackupEntry>& entries() { return entries_; }
  // Stores the list as it is now. When writing the file fails, the store's memory goes back to the
  // list as last stored, so nothing shows a backup that is not on the disk.
  Status store();
  // Puts the list back to exactly what it was when the edit began, and stores that.
  Status revert();

 private:
  App& app_;
  std::unique_lock<std::mutex> lock_;
  std::vector<BackupEntry> original_;
  std::vector<BackupEntry> stored_;
  std::vector<BackupEntry> entries_;
};

}  // namespace durvo
