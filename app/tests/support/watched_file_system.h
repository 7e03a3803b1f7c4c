#pragma once
// WatchedFileSystem: the real file system with a window on the Shredder's overwrite. It remembers
// what each file's last pass wrote and, at the moment the file is cut to zero length, what the disk
// holds; it can shorten writes and fail single operations.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "os/file_system.h"

namespace durvo::testing {

class WatchedFileSystem final : public os::FileSystem {
 public:
  explicit WatchedFileSystem(os::FileSystem& real = os::system_files()) : real_(real) {}

  // One file as its overwrite left it, taken just before the truncation.
  struct BeforeTruncate {
    std::filesystem::path path;
    std::string on_disk;               // the file's bytes read back from the disk
    std::string last_pass;             // the bytes the last pass wrote, placed at their offsets
    std::vector<std::size_t> writes;   // sizes asked of every write call, all passes
    int passes = 0;                    // rewinds to offset 0
  };
  std::vector<BeforeTruncate> truncated() const;

  // Knobs; set them before the job starts.
  std::optional<std::size_t> max_write;  // a write call writes at most this many bytes (0: none)
  std::function<std::optional<Error>(const std::filesystem::path&)> delete_error;  // fails delete_file
  std::function<void(const std::filesystem::path&)> before_open;  // runs as a file is about to be opened
  std::vector<std::filesystem::path> removed_folders() const;     // in the order they went

  Result<os::Metadata> own_metadata(const std::filesystem::path& p) override { return real_.own_metadata(p); }
  Result<std::uint64_t> followed_length(const std::filesystem::path& p) override { return real_.followed_length(p); }
  Status list_folder(const std::filesystem::path& folder,
                     const std::function<void(const os::FolderEntry&)>& each) override {
    return real_.list_folder(folder, each);
  }
  Result<std::unique_ptr<os::OverwriteFile>> open_for_overwrite(const std::filesystem::path& p) override;
  Status rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return real_.rename(from, to);
  }
  Status delete_file(const std::filesystem::path& p) override;
  Status remove_folder(const std::filesystem::path& p) override;
  std::filesystem::path canonicalize_or_keep(const std::filesystem::path& p) override {
    return real_.canonicalize_or_keep(p);
  }

 private:
  class File;
  void record(BeforeTruncate record);

  os::FileSystem& real_;
  mutable std::mutex mu_;
  std::vector<BeforeTruncate> truncated_;
  std::vector<std::filesystem::path> removed_folders_;
};

}  // namespace durvo::testing
