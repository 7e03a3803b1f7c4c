#pragma once
// What the Shredder view shows before anything is destroyed: each chosen path's size, file count
// and kind, and whether it is a protected location. Nothing here changes the file system.
//
// Paths compare as lists of components: an optional prefix (Windows: a drive, a UNC server and
// share, or a \\?\ form), an optional root, then the names. Repeated and trailing separators and
// "." names don't count; ".." is an ordinary name; names compare exactly. Both sides of every
// comparison go through canonicalize_or_keep, so a protected location is found however it is
// spelled (letter case, short names, links and junctions) as long as it exists.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace durvo {

namespace os {
class FileSystem;
}

struct PathInfo {
  std::string path;  // as supplied
  std::string name;  // the final name as supplied, or the whole text when there is none
  std::uint64_t size = 0;
  bool is_dir = false;
  std::uint64_t files = 0;
  bool is_protected = false;
};

std::string write_path_infos_json(const std::vector<PathInfo>& infos);

// Windows syntax: "\" and "/" separate, and prefixes exist. Posix: only "/" separates.
enum class PathSyntax { Windows, Posix };
#ifdef _WIN32
inline constexpr PathSyntax kNativeSyntax = PathSyntax::Windows;
#else
inline constexpr PathSyntax kNativeSyntax = PathSyntax::Posix;
#endif

struct PathComponents {
  std::string prefix;  // empty: none; drive letters upper-cased, separators as "\"
  bool root = false;
  std::vector<std::string> names;

  bool has_parent() const { return !names.empty(); }
  std::size_t count() const { return (prefix.empty() ? 0 : 1) + (root ? 1 : 0) + names.size(); }
  bool operator==(const PathComponents&) const = default;
};

PathComponents path_components(std::string_view path, PathSyntax syntax = kNativeSyntax);
// `outer`'s components are a leading part of `inner`'s (equal paths included).
bool path_within(const PathComponents& inner, const PathComponents& outer);
// The final name of the supplied text, or the whole text (a root, "", a path ending in "..").
std::string path_name(std::string_view path, PathSyntax syntax = kNativeSyntax);

// Joins a listed entry's name to its folder's path: one separator, unless the folder's path ends in
// one. Never canonicalized.
std::filesystem::path join_entry(const std::filesystem::path& folder, const std::filesystem::path::string_type& name);

// Windows: SystemRoot, windir, ProgramFiles, ProgramFiles(x86), ProgramData, PUBLIC (each when set,
// text and not empty). Linux: the system's own trees. Then the running program's folder.
std::vector<std::string> protected_roots();
// USERPROFILE on Windows, HOME on Linux: the folder and its ancestors are protected, never what it
// holds.
std::optional<std::string> profile_folder();

bool is_protected_location(os::FileSystem& files, std::string_view path);

struct FolderSize {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
};
// From the listings alone: links count as one file of 0 bytes and are not followed; folders that
// can't be listed count nothing.
FolderSize measure_folder(os::FileSystem& files, const std::filesystem::path& folder);

std::vector<PathInfo> inspect_paths(os::FileSystem& files, const std::vector<std::string>& paths);

}  // namespace durvo
