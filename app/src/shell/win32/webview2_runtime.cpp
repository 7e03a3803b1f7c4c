#include "shell/win32/webview2_runtime.h"

#include <system_error>
#include <utility>

#include "os/files.h"

namespace durvo::shell::win32 {

namespace {

constexpr std::string_view kEdgeUpdate = "Microsoft\\EdgeUpdate\\";
constexpr std::string_view kClient = "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

struct Place {
  os::RegRoot root;
  std::string_view software;  // the software key in the view Edge Update writes to
};

// A 64-bit process sees the 32-bit view of HKLM under WOW6432Node; HKCU has one view.
constexpr Place kPlaces[] = {
    {os::RegRoot::LocalMachine, "SOFTWARE\\WOW6432Node\\"},
    {os::RegRoot::CurrentUser, "Software\\"},
};

std::optional<std::string> text_value(os::Registry& registry, os::RegRoot root, const std::string& key,
                                      std::string_view name) {
  auto value = registry.get_value(root, key, name);
  if (!value) return std::nullopt;
  return os::registry_value_text(*value);
}

std::string version_text(const RuntimeVersion& v) {
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." + std::to_string(v[3]);
}

}  // namespace

std::optional<RuntimeVersion> parse_runtime_version(std::string_view text) {
  RuntimeVersion out{};
  for (std::size_t part = 0; part < out.size(); ++part) {
    std::size_t n = 0;
    long long value = 0;
    for (; n < text.size() && text[n] >= '0' && text[n] <= '9'; ++n) {
      value = value * 10 + (text[n] - '0');
      if (value > 0x7fffffff) return std::nullopt;
    }
    if (n == 0) return std::nullopt;
    out[part] = static_cast<int>(value);
    text.remove_prefix(n);
    if (part + 1 < out.size()) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
  }
  if (!text.empty()) return std::nullopt;
  return out;
}

Result<WebView2Runtime> find_webview2_runtime(os::Registry& registry, const RuntimeVersion& minimum) {
  std::optional<WebView2Runtime> best;
  std::optional<RuntimeVersion> too_old;
  for (const Place& place : kPlaces) {
    const std::string base = std::string(place.software) + std::string(kEdgeUpdate);
    auto pv = text_value(registry, place.root, base + "Clients\\" + std::string(kClient), "pv");
    auto folder = text_value(registry, place.root, base + "ClientState\\" + std::string(kClient), "EBWebView");
    if (!pv || !folder || folder->empty()) continue;
    auto version = parse_runtime_version(*pv);
    if (!version || *version == RuntimeVersion{}) continue;  // 0.0.0.0: uninstalled
    if (*version < minimum) {
      if (!too_old || *too_old < *version) too_old = version;
      continue;
    }
    std::filesystem::path library = os::path_from_utf8(*folder) / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(library, ec)) continue;
    if (!best || best->version < *version) best = WebView2Runtime{*version, version_text(*version), std::move(library)};
  }
  if (best) return std::move(*best);
  if (too_old) {
    return make_error("The installed Microsoft Edge WebView2 Runtime " + version_text(*too_old) +
                      " is older than the version " + version_text(minimum) + " that durvo Vorle needs. " +
                      std::string(kRuntimeNeeded));
  }
  return make_error(std::string(kRuntimeNeeded));
}

}  // namespace durvo::shell::win32
