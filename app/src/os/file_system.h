#pragma once
// Metadata, listings and in-place changes of files and folders, for the Shredder. Nothing here
// follows a final symbolic link or junction unless it says so; paths of any length work (Windows:
// a relative path or one of 248 UTF-16 units or more goes through the long-path form).
// FileSystem is an interface so that tests can watch or fail single operations; system_files() is
// the real one.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>

#include "core/errors.h"

namespace durvo::os {

// A link is a symbolic link or junction (Windows: a reparse point whose tag is a name surrogate);
// any other reparse point counts as the file or folder its attributes say.
enum class EntryKind { File, Folder, Link };

struct Metadata {
  EntryKind kind = EntryKind::File;
  std::uint64_t size = 0;  // 0 for folders and links
};

struct FolderEntry {
  std::filesystem::path::string_type name;
  Metadata metadata;  // from the listing itself (Linux: the entry's own lstat beside it)
};

// An existing file opened for writing only; closed when destroyed.
class OverwriteFile {
 public:
  virtual ~OverwriteFile() = default;
  virtual Result<std::uint64_t> length() = 0;  // read from the open handle
  virtual Status rewind() = 0;                  // the position back to 0
  // Writes at the position and moves it on; may write less than given. An interrupted write is
  // retried inside.
  virtual Result<std::size_t> write(std::span<const std::uint8_t> bytes) = 0;
  // Starts writing to the disk what was written since the last rewind or call, without waiting;
  // errors are left to flush(). Linux keeps written data that fits its cache until the flush, so
  // without this the disk would sit idle while the caller makes the next bytes. Windows' lazy
  // writer already writes behind on its own: nothing to do there.
  virtual void start_writeback() = 0;
  virtual Status flush() = 0;     // to the disk
  virtual Status truncate() = 0;  // end of file at 0
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual Result<Metadata> own_metadata(const std::filesystem::path& p) = 0;
  // The length of what the path leads to, links followed.
  virtual Result<std::uint64_t> followed_length(const std::filesystem::path& p) = 0;
  // Entries in the order the system returns them; "." and ".." are none, unreadable ones are
  // skipped. Fails when the folder can't be listed.
  virtual Status list_folder(const std::filesystem::path& folder,
                             const std::function<void(const FolderEntry&)>& each) = 0;
  // Opens without following a final link, so nothing is written through a link that took the
  // file's place. A null file: a link is in its place now.
  virtual Result<std::unique_ptr<OverwriteFile>> open_for_overwrite(const std::filesystem::path& p) = 0;
  // Replaces an existing target. Windows: MoveFileExW, and when access is denied the handle-based
  // rename with POSIX semantics.
  virtual Status rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // A file or a file link. Windows: DeleteFileW, and when access is denied a POSIX-semantics
  // delete-disposition through a handle that ignores the read-only attribute; the first error
  // stands.
  virtual Status delete_file(const std::filesystem::path& p) = 0;
  // An empty folder, or a folder link or junction itself.
  virtual Status remove_folder(const std::filesystem::path& p) = 0;
  // Absolute, links and junctions resolved, names as on disk (Windows: the \\?\ form of
  // GetFinalPathNameByHandleW); the path unchanged when it can't be opened.
  virtual std::filesystem::path canonicalize_or_keep(const std::filesystem::path& p) = 0;
};

FileSystem& system_files();

}  // namespace durvo::os
