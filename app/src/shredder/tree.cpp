#include "shredder/tree.h"

#include "os/files.h"
#include "os/platform.h"

namespace durvo {

namespace fs = std::filesystem;

namespace {

// Held at the bottom of a walk, and every kStride-th level above it.
constexpr std::size_t kWindow = 64;
constexpr std::size_t kStride = 64;

constexpr char kSeparator = static_cast<char>(fs::path::preferred_separator);

// The chain of open folders from the item down to the current one.
class FolderChain {
 public:
  FolderChain(const std::vector<TreeNode>& nodes, os::Folder& place) : nodes_(nodes), place_(place) {}

  os::Folder& top() { return levels_.empty() ? place_ : *levels_.back().handle; }
  bool empty() const { return levels_.empty(); }

  // `node`: a folder held by the current top.
  Status enter(std::size_t node) {
    auto h = open(top(), node);
    if (!h) return h.error_info();
    levels_.push_back({node, std::move(*h)});
    const std::size_t n = levels_.size();
    if (n > kWindow) {
      const std::size_t old = n - 1 - kWindow;
      if (old % kStride != 0) levels_[old].handle.reset();
    }
    return {};
  }

  // Back to the parent, reopened by name from the nearest held folder above when it was let go.
  Status leave() {
    levels_.pop_back();
    if (levels_.empty() || levels_.back().handle) return {};
    std::size_t held = levels_.size() - 1;
    while (held > 0 && !levels_[held - 1].handle) --held;
    for (std::size_t k = held; k < levels_.size(); ++k) {
      os::Folder& parent = k == 0 ? place_ : *levels_[k - 1].handle;
      auto h = open(parent, levels_[k].node);
      if (!h) return h.error_info();
      levels_[k].handle = std::move(*h);
    }
    return {};
  }

 private:
  struct Level {
    std::size_t node;
    std::unique_ptr<os::Folder> handle;  // empty: let go, reopened on the way back
  };

  Result<std::unique_ptr<os::Folder>> open(os::Folder& parent, std::size_t node) {
    const TreeNode& n = nodes_[node];
    auto h = parent.open_folder(n.name);
    if (!h) return h.error_info();
    auto own = (*h)->metadata();
    if (!own) return own.error_info();
    if (n.meta.id.known() && own->id != n.meta.id) return make_error("it was replaced by another folder");
    return std::move(*h);
  }

  const std::vector<TreeNode>& nodes_;
  os::Folder& place_;
  std::vector<Level> levels_;
};

class Reader final : public TreeVisitor {
 public:
  Reader(Tree& tree, bool with_names) : tree_(tree), with_names_(with_names) {}

  void entered(os::Folder& folder, std::size_t node) override {
    const std::size_t first = tree_.nodes.size();
    auto listed = folder.list([&](const os::FolderEntry& e) {
      TreeNode child{e.name, e.metadata, node};
      if (with_names_ && child.meta.kind == os::EntryKind::File && child.meta.names == 0) {
        if (auto m = folder.entry_metadata(e.name)) child.meta.names = m->names;
      }
      tree_.nodes.push_back(std::move(child));
    });
    tree_.nodes[node].first = first;
    tree_.nodes[node].count = tree_.nodes.size() - first;
    if (!listed) tree_.nodes[node].problem = "could not be listed: " + listed.error();
  }
  void entry(os::Folder&, std::size_t, const std::string&) override {}
  void lost(std::size_t node, const std::string&, const Error& why) override {
    tree_.nodes[node].problem = "could not be opened: " + why.text;
  }

 private:
  Tree& tree_;
  bool with_names_;
};

}  // namespace

std::optional<ChosenItem> split_chosen(std::string_view text) {
  std::string_view trimmed = text;
  while (trimmed.size() > 1 && os::is_path_separator(trimmed.back())) trimmed.remove_suffix(1);
  const fs::path p = os::path_from_utf8(trimmed);
  if (!p.has_filename() || p.filename() == p.root_path()) return std::nullopt;
  fs::path folder = p.parent_path();
  if (folder.empty()) folder = ".";
  return ChosenItem{std::move(folder), p.filename().native(), std::string(trimmed)};
}

std::string join_text(std::string_view folder, const os::Name& name) {
  std::string out(folder);
  if (out.empty() || !os::is_path_separator(out.back())) out += kSeparator;
  out += os::path_to_utf8(fs::path(name));
  return out;
}

std::string node_text(const Tree& tree, std::size_t node) {
  std::vector<std::size_t> chain;
  for (std::size_t at = node; at != 0 && at != kNoNode; at = tree.nodes[at].parent) chain.push_back(at);
  std::string text = tree.text;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) text = join_text(text, tree.nodes[*it].name);
  return text;
}

Result<Tree> read_tree(os::FileSystem& files, const ChosenItem& item, bool with_names) {
  Tree tree;
  auto place = files.open_folder(item.folder);
  if (!place) return place.error_info();
  tree.place = std::move(*place);
  auto own = tree.place->entry_metadata(item.name);
  if (!own) return own.error_info();
  tree.nodes.push_back(TreeNode{item.name, *own});
  tree.text = item.text;
  Reader reader(tree, with_names);
  walk_tree(tree, reader);
  return tree;
}

void walk_tree(Tree& tree, TreeVisitor& visitor) {
  if (tree.nodes.empty()) return;
  if (tree.nodes[0].meta.kind != os::EntryKind::Folder) {
    visitor.entry(*tree.place, 0, tree.text);
    return;
  }
  FolderChain chain(tree.nodes, *tree.place);
  struct Frame {
    std::size_t node;
    std::size_t next = 0;
    std::size_t text_size;  // the folder's text is text[0, text_size)
  };
  std::string text = tree.text;
  if (auto in = chain.enter(0); !in) {
    visitor.lost(0, text, in.error_info());
    return;
  }
  visitor.entered(chain.top(), 0);
  std::vector<Frame> stack{{0, 0, text.size()}};
  while (!stack.empty() && !visitor.stopped()) {
    Frame& f = stack.back();
    text.resize(f.text_size);
    if (f.next < tree.nodes[f.node].count) {
      const std::size_t child = tree.nodes[f.node].first + f.next++;
      std::string child_text = join_text(text, tree.nodes[child].name);
      if (tree.nodes[child].meta.kind != os::EntryKind::Folder) {
        visitor.entry(chain.top(), child, child_text);
        continue;
      }
      if (auto in = chain.enter(child); !in) {
        visitor.lost(child, child_text, in.error_info());
        continue;
      }
      visitor.entered(chain.top(), child);
      text = std::move(child_text);
      stack.push_back({child, 0, text.size()});  // `f` is not used after this
      continue;
    }
    const std::size_t done = f.node;
    stack.pop_back();
    if (auto up = chain.leave(); !up) {
      // The folder above can't be reached again: the walk ends here.
      const std::size_t parent = tree.nodes[done].parent;
      visitor.lost(parent, text.substr(0, stack.back().text_size), up.error_info());
      return;
    }
    visitor.left(chain.top(), done, text);
  }
}

}  // namespace durvo
