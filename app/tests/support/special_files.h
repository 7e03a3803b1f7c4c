#pragma once
// Trees and files the Shredder must handle with care, made for tests on the real file system:
// trees deeper than a path can name, mounts, FIFOs, sparse files, hard links and names that the
// Win32 path rules would rewrite. Whatever a platform can't make reports false or none, and the
// test skips with its reason.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace durvo::testing {

// `levels` nested folders "d" below `top`, a file "f" of `file_bytes` in every `file_every`-th
// and in the deepest. Linux only (each made relative to its parent's descriptor).
bool make_deep_tree(const std::filesystem::path& top, int levels, int file_every, std::size_t file_bytes);
// Removes a tree however deep (Linux: `rm -rf`, which walks by descriptor).
void remove_deep_tree(const std::filesystem::path& top);

// Mounts a fresh tmpfs, or binds `source`, at `at`, and unmounts it when destroyed. mounted()
// false (with why()) where this process may not mount.
class TestMount {
 public:
  TestMount(const std::filesystem::path& at, const std::optional<std::filesystem::path>& source = std::nullopt);
  ~TestMount();
  TestMount(const TestMount&) = delete;
  TestMount& operator=(const TestMount&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
  std::string why_;
};

bool make_fifo(const std::filesystem::path& p);  // Linux only

// A file of `length` bytes holding `data` at offset 0 and again at `length / 2`, the rest holes;
// false where the file system keeps no holes (the allocated size is then the whole length).
bool make_sparse_file(const std::filesystem::path& p, std::uint64_t length, const std::string& data);
// The bytes the file system has allocated for the file; none where it can't tell.
std::optional<std::uint64_t> allocated_bytes(const std::filesystem::path& p);

// This process's open descriptors (Linux); none elsewhere.
std::optional<std::size_t> open_descriptors();

// Writes a file under its exact name, bypassing the Win32 rewriting of trailing dots and blanks
// and of device names (Windows: through the \\?\ form); the plain write elsewhere.
bool write_exact(const std::filesystem::path& folder, const std::filesystem::path::string_type& name,
                 const std::string& text);
bool make_folder_exact(const std::filesystem::path& folder, const std::filesystem::path::string_type& name);
// Whether the exact name exists in the folder (from its listing).
bool exists_exact(const std::filesystem::path& folder, const std::filesystem::path::string_type& name);

}  // namespace durvo::testing
