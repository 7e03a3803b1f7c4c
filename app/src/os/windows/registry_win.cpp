// The Win32 registry. Every failure carries the LSTATUS the call returned.

#include <windows.h>

#include "os/errors.h"
#include "os/registry.h"
#include "os/windows/wide.h"

namespace durvo::os {

namespace {

struct KeyCloser {
  void operator()(HKEY h) const { RegCloseKey(h); }
};
using KeyHandle = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

HKEY root_key(RegRoot root) { return root == RegRoot::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

Error status_error(LSTATUS s) { return os_error(static_cast<int>(s)); }

Result<KeyHandle> open_key(RegRoot root, std::string_view path, REGSAM access) {
  HKEY h = nullptr;
  LSTATUS s = RegOpenKeyExW(root_key(root), widen(path).c_str(), 0, access, &h);
  if (s != ERROR_SUCCESS) return status_error(s);
  return KeyHandle(h);
}

// Key names hold at most 255 characters and value names 16383; the limit keeps a misbehaving
// ERROR_MORE_DATA from growing a buffer forever.
constexpr std::size_t kMaxName = 32768;

// A failing index is skipped, but the walk ends when the failure is the key's own (deleted,
// closed) or past the number of entries the key had when the walk began, so it always ends.
bool ends_walk(LSTATUS s, DWORD index, DWORD count) {
  return s == ERROR_KEY_DELETED || s == ERROR_INVALID_HANDLE || index >= count;
}

Result<RegistryValue> query_value(HKEY key, std::string_view name) {
  const std::wstring wname = widen(name);
  std::vector<std::uint8_t> data(256);
  for (;;) {
    DWORD type = 0;
    DWORD len = static_cast<DWORD>(data.size());
    LSTATUS s = RegQueryValueExW(key, wname.c_str(), nullptr, &type, data.data(), &len);
    if (s == ERROR_MORE_DATA && len > data.size()) {
      data.resize(len);  // and again, should the value grow before the next read
      continue;
    }
    if (s != ERROR_SUCCESS) return status_error(s);
    data.resize(len);
    RegistryValue v;
    v.type = type;
    v.data = std::move(data);
    return v;
  }
}

class SystemRegistry final : public Registry {
 public:
  Result<std::vector<std::string>> subkeys(RegRoot root, std::string_view path) override {
    auto key = open_key(root, path, KEY_READ);
    if (!key) return key.error_info();
    DWORD count = 0;
    DWORD max_len = 0;
    RegQueryInfoKeyW(key->get(), nullptr, nullptr, nullptr, &count, &max_len, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr);
    std::vector<wchar_t> name(std::max<std::size_t>(max_len + 1, 256));
    std::vector<std::string> names;
    for (DWORD i = 0;;) {
      DWORD len = static_cast<DWORD>(name.size());
      LSTATUS s = RegEnumKeyExW(key->get(), i, name.data(), &len, nullptr, nullptr, nullptr, nullptr);
      if (s == ERROR_NO_MORE_ITEMS) break;
      if (s == ERROR_MORE_DATA && name.size() < kMaxName) {
        name.resize(name.size() * 2);
        continue;
      }
      if (s != ERROR_SUCCESS) {
        if (ends_walk(s, i, count)) break;
        ++i;  // one index that fails costs that index, not the key
        continue;
      }
      // A name that is not valid UTF-16 cannot be named back to the registry: left out.
      if (auto text = narrow_strict(std::wstring_view(name.data(), len))) names.push_back(std::move(*text));
      ++i;
    }
    return names;
  }

  Result<std::vector<std::pair<std::string, RegistryValue>>> values(RegRoot root,
                                                                     std::string_view path) override {
    auto key = open_key(root, path, KEY_READ);
    if (!key) return key.error_info();
    DWORD count = 0;
    DWORD max_name = 0;
    DWORD max_data = 0;
    RegQueryInfoKeyW(key->get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &max_name,
                     &max_data, nullptr, nullptr);
    std::vector<wchar_t> name(std::max<std::size_t>(max_name + 1, 256));
    // Never empty: a null data pointer would make the call report only the size.
    std::vector<std::uint8_t> data(std::max<std::size_t>(max_data, 256));
    std::vector<std::pair<std::string, RegistryValue>> out;
    for (DWORD i = 0;;) {
      DWORD name_len = static_cast<DWORD>(name.size());
      DWORD data_len = static_cast<DWORD>(data.size());
      DWORD type = 0;
      LSTATUS s = RegEnumValueW(key->get(), i, name.data(), &name_len, nullptr, &type, data.data(), &data_len);
      if (s == ERROR_NO_MORE_ITEMS) break;
      if (s == ERROR_MORE_DATA) {
        // Either buffer may be the short one (the value can also have grown since the size query).
        bool grew = false;
        if (data_len > data.size()) {
          data.resize(data_len);
          grew = true;
        }
        if (name.size() < kMaxName) {
          name.resize(name.size() * 2);
          grew = true;
        }
        if (grew) continue;
      }
      if (s != ERROR_SUCCESS) {
        if (ends_walk(s, i, count)) break;
        ++i;
        continue;
      }
      auto text = narrow_strict(std::wstring_view(name.data(), name_len));
      ++i;
      if (!text) continue;
      RegistryValue v;
      v.type = type;
      v.data.assign(data.begin(), data.begin() + data_len);
      out.emplace_back(std::move(*text), std::move(v));
    }
    return out;
  }

  Result<RegistryValue> get_value(RegRoot root, std::string_view path, std::string_view name) override {
    auto key = open_key(root, path, KEY_QUERY_VALUE);
    if (!key) return key.error_info();
    return query_value(key->get(), name);
  }

  Result<std::vector<std::optional<RegistryValue>>> named_values(
      RegRoot root, std::string_view path, std::span<const std::string_view> names) override {
    auto key = open_key(root, path, KEY_READ);
    if (!key) return key.error_info();
    std::vector<std::optional<RegistryValue>> out;
    for (auto name : names) {
      auto v = query_value(key->get(), name);
      out.push_back(v ? std::optional<RegistryValue>(std::move(*v)) : std::nullopt);
    }
    return out;
  }

  Status set_value(RegRoot root, std::string_view path, std::string_view name,
                   const RegistryValue& value) override {
    HKEY h = nullptr;
    LSTATUS s = RegCreateKeyExW(root_key(root), widen(path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                KEY_SET_VALUE, nullptr, &h, nullptr);
    if (s != ERROR_SUCCESS) return status_error(s);
    KeyHandle key(h);
    static const BYTE kNothing = 0;
    const BYTE* data = value.data.empty() ? &kNothing : value.data.data();
    s = RegSetValueExW(key.get(), widen(name).c_str(), 0, value.type, data,
                       static_cast<DWORD>(value.data.size()));
    if (s != ERROR_SUCCESS) return status_error(s);
    return {};
  }

  Status delete_value(RegRoot root, std::string_view path, std::string_view name) override {
    auto key = open_key(root, path, KEY_SET_VALUE);
    if (!key) return key.error_info();
    LSTATUS s = RegDeleteValueW(key->get(), widen(name).c_str());
    if (s != ERROR_SUCCESS) return status_error(s);
    return {};
  }
};

}  // namespace

std::unique_ptr<Registry> make_system_registry() { return std::make_unique<SystemRegistry>(); }

Status delete_system_registry_tree(RegRoot root, std::string_view path) {
  // An empty path would name the root itself and empty the whole hive.
  if (path.find_first_not_of('\\') == std::string_view::npos) return status_error(ERROR_INVALID_PARAMETER);
  LSTATUS s = RegDeleteTreeW(root_key(root), widen(path).c_str());
  if (s != ERROR_SUCCESS) return status_error(s);
  return {};
}

}  // namespace durvo::os
