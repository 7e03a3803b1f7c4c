#pragma once
// Finding the installed WebView2 runtime (the Evergreen runtime) as Windows records it, and the
// texts that tell the user about a missing one. No platform header here, so tests can include it.
//
// Edge Update records each install per machine (HKLM, in the 32-bit view) and per user (HKCU):
// the version under Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5} as "pv", and the version's
// folder under ClientState\{...} as "EBWebView". The browser library is
// <folder>\EBWebView\x64\EmbeddedBrowserWebView.dll.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "os/registry.h"

namespace durvo::shell::win32 {

using RuntimeVersion = std::array<int, 4>;

// "120.0.2210.91" as four numbers; none unless it is exactly four dot-separated decimal parts.
std::optional<RuntimeVersion> parse_runtime_version(std::string_view text);

struct WebView2Runtime {
  RuntimeVersion version{};
  std::string version_text;
  std::filesystem::path library;  // EmbeddedBrowserWebView.dll
};

// The newest recorded runtime that is not older than `minimum` and whose library exists.
// The error explains, for the user, what is missing (kRuntimeNeeded and more).
Result<WebView2Runtime> find_webview2_runtime(os::Registry& registry, const RuntimeVersion& minimum);

// Where the per-user records live below HKCU (per machine: below SOFTWARE\\WOW6432Node of HKLM).
inline constexpr std::string_view kRuntimeClientKey =
    "Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
inline constexpr std::string_view kRuntimeStateKey =
    "Software\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// Said whenever the window cannot be made: what it needs and where to get it.
inline constexpr std::string_view kRuntimeNeeded =
    "The window needs the Microsoft Edge WebView2 Runtime, which Windows 10 and 11 include. Install it "
    "from https://developer.microsoft.com/microsoft-edge/webview2/ and start durvo Vorle again.";

}  // namespace durvo::shell::win32
