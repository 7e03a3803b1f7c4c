#pragma once
// What one chosen path holds, read and walked by handle. The folder holding the chosen item is
// opened by its path once; the item and everything below it are opened relative to their parent's
// handle, never through a link, and each folder must still be the one first listed (same volume
// and file number), so a folder swapped for a link, a mount or another folder while the job runs
// is never entered. Paths exist here only as text for the page.
//
// A walk holds the handles of the folders from the item down to where it is, but not more than a
// window at the bottom plus one of every kStride levels above it; a folder whose handle was let go
// is reopened by name from the nearest held one above, and checked again, so deep trees need no
// more descriptors than that.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "os/file_system.h"

namespace durvo {

inline constexpr std::size_t kNoNode = static_cast<std::size_t>(-1);

struct TreeNode {
  os::Name name;
  os::Metadata meta;  // from the listing of its folder (the item: from its folder's handle)
  std::size_t parent = kNoNode;
  std::size_t first = 0;  // a listed folder's entries are the nodes [first, first + count)
  std::size_t count = 0;
  std::optional<std::string> problem;  // a folder that could not be entered or listed: why
};

// A chosen path taken apart: trailing separators removed first, so "link/" is the link itself.
struct ChosenItem {
  std::filesystem::path folder;  // where it lies ("." when the path has no folder part)
  os::Name name;
  std::string text;  // the path as text, trailing separators removed
};
// None: the path has no final name (a root, the empty path).
std::optional<ChosenItem> split_chosen(std::string_view text);

// Joins a name to its folder's text: one separator unless the folder's text ends in one.
std::string join_text(std::string_view folder, const os::Name& name);

struct Tree {
  std::unique_ptr<os::Folder> place;  // the folder holding the item
  std::vector<TreeNode> nodes;        // nodes[0] is the item
  std::string text;                   // the item's text
};

// A node's text, from the item's down (one walk up its parents).
std::string node_text(const Tree& tree, std::size_t node);

// Fails when the item's folder can't be opened or the item itself can't be read. Folders below
// are listed by handle; one that can't be entered or listed keeps its reason in `problem`.
// `with_names`: files whose listing does not tell their names (Windows) are asked one by one.
Result<Tree> read_tree(os::FileSystem& files, const ChosenItem& item, bool with_names = false);

// The callbacks of a walk. `folder` is the open folder that holds the node.
class TreeVisitor {
 public:
  virtual ~TreeVisitor() = default;
  virtual void entered(os::Folder& /*folder*/, std::size_t /*node*/) {}  // a folder, just opened
  virtual void entry(os::Folder& holder, std::size_t node, const std::string& text) = 0;  // not a folder
  // A folder after everything below it, its own handle closed.
  virtual void left(os::Folder& /*holder*/, std::size_t /*node*/, const std::string& /*text*/) {}
  // A folder that could not be entered, or could not be reached again: nothing more below it.
  virtual void lost(std::size_t node, const std::string& text, const Error& why) = 0;
  virtual bool stopped() { return false; }
};

// Depth first in listing order; the item itself first when it is not a folder.
void walk_tree(Tree& tree, TreeVisitor& visitor);

}  // namespace durvo
