// A registry tree in memory with the Win32 registry's naming rules and error codes.

#include "support/memory_registry.h"

#include "core/text.h"
#include "os/errors.h"

namespace durvo::os {

namespace {

std::string fold(std::string_view name) { return text::ascii_lower(name); }

// Fixed so that tests read the same text on every platform; the code is ERROR_FILE_NOT_FOUND,
// which is_not_found() accepts everywhere.
Error not_found() { return Error{"The system cannot find the file specified. (os error 2)", 2}; }

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    auto cut = path.find('\\');
    auto part = path.substr(0, cut);
    if (!part.empty()) parts.push_back(part);
    if (cut == std::string_view::npos) break;
    path.remove_prefix(cut + 1);
  }
  return parts;
}

}  // namespace

struct MemoryRegistry::Key {
  struct Child {
    std::string name;  // as first created
    std::shared_ptr<Key> key;
  };
  std::map<std::string, Child> children;  // by folded name, so listing is alphabetical like Win32
  std::vector<std::pair<std::string, RegistryValue>> values;  // in insertion order
  int fail_code = 0;
  int fail_delete_code = 0;

  std::pair<std::string, RegistryValue>* value(std::string_view name) {
    const std::string folded = fold(name);
    for (auto& v : values) {
      if (fold(v.first) == folded) return &v;
    }
    return nullptr;
  }
};

MemoryRegistry::Key* MemoryRegistry::find(RegRoot root, std::string_view path, bool create) {
  auto& top = roots_[root == RegRoot::LocalMachine ? 0 : 1];
  if (!top) top = std::make_shared<Key>();
  Key* key = top.get();
  for (auto part : split_path(path)) {
    auto it = key->children.find(fold(part));
    if (it == key->children.end()) {
      if (!create) return nullptr;
      it = key->children.emplace(fold(part), Key::Child{std::string(part), std::make_shared<Key>()}).first;
    }
    key = it->second.key.get();
  }
  return key;
}

Result<std::vector<std::string>> MemoryRegistry::subkeys(RegRoot root, std::string_view path) {
  std::lock_guard lock(mu_);
  ++reads_;
  Key* key = find(root, path, false);
  if (!key) return not_found();
  if (key->fail_code) return os_error(key->fail_code);
  std::vector<std::string> names;
  for (const auto& [folded, child] : key->children) names.push_back(child.name);
  return names;
}

Result<std::vector<std::pair<std::string, RegistryValue>>> MemoryRegistry::values(RegRoot root,
                                                                                   std::string_view path) {
  std::lock_guard lock(mu_);
  Key* key = find(root, path, false);
  if (!key) return not_found();
  if (key->fail_code) return os_error(key->fail_code);
  value_reads_ += static_cast<int>(key->values.size());
  return key->values;
}

Result<std::vector<std::optional<RegistryValue>>> MemoryRegistry::named_values(
    RegRoot root, std::string_view path, std::span<const std::string_view> names) {
  std::lock_guard lock(mu_);
  Key* key = find(root, path, false);
  if (!key) return not_found();
  if (key->fail_code) return os_error(key->fail_code);
  std::vector<std::optional<RegistryValue>> out;
  for (auto name : names) {
    auto* v = key->value(name);
    if (v) ++value_reads_;
    out.push_back(v ? std::optional<RegistryValue>(v->second) : std::nullopt);
  }
  return out;
}

Result<RegistryValue> MemoryRegistry::get_value(RegRoot root, std::string_view path, std::string_view name) {
  std::lock_guard lock(mu_);
  Key* key = find(root, path, false);
  if (!key) return not_found();
  if (key->fail_code) return os_error(key->fail_code);
  auto* v = key->value(name);
  if (!v) return not_found();
  ++value_reads_;
  return v->second;
}

Status MemoryRegistry::set_value(RegRoot root, std::string_view path, std::string_view name,
                                 const RegistryValue& value) {
  std::lock_guard lock(mu_);
  Key* key = find(root, path, true);
  if (key->fail_code) return os_error(key->fail_code);
  if (auto* v = key->value(name)) {
    v->second = value;  // the first spelling of the name stays, as in Win32
  } else {
    key->values.emplace_back(std::string(name), value);
  }
  return {};
}

Status MemoryRegistry::delete_value(RegRoot root, std::string_view path, std::string_view name) {
  std::lock_guard lock(mu_);
  Key* key = find(root, path, false);
  if (!key) return not_found();
  if (key->fail_code) return os_error(key->fail_code);
  if (key->fail_delete_code) return os_error(key->fail_delete_code);
  auto* v = key->value(name);
  if (!v) return not_found();
  key->values.erase(key->values.begin() + (v - key->values.data()));
  return {};
}

void MemoryRegistry::create_key(RegRoot root, std::string_view path) {
  std::lock_guard lock(mu_);
  find(root, path, true);
}

void MemoryRegistry::fail_deletes(RegRoot root, std::string_view path, int os_code) {
  std::lock_guard lock(mu_);
  find(root, path, true)->fail_delete_code = os_code;
}

void MemoryRegistry::fail_key(RegRoot root, std::string_view path, int os_code) {
  std::lock_guard lock(mu_);
  find(root, path, true)->fail_code = os_code;
}

}  // namespace durvo::os
