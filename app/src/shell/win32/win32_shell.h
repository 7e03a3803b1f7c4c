#pragma once
// The Win32 shell's own entry points beside build_platform_shell: building under a chosen instance
// name, and the text fitting its tray fields use. No platform header here, so tests can include
// it; the hooks tests drive the shell with are in test_hooks_win32.h.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/product.h"
#include "shell/platform.h"
#include "shell/win32/webview2_runtime.h"

namespace durvo::shell::win32 {

// The program's instance name: the single-instance mutex is "Local\\<name>" and the running copy's
// message-only window has the class "<name>.instance".
inline constexpr std::string_view kInstanceName = kAppIdentifier;

// How the shell finds the runtime for its window. The program's own: find_webview2_runtime with the
// system's registry and path trust and this process's elevation and environment.
using RuntimeFinder = std::function<Result<WebView2Runtime>()>;
RuntimeFinder system_runtime_finder();

// build_platform_shell under another instance name (tests use their own, so that they never meet a
// running copy of the program or another test run) and, for tests, another runtime finder.
Result<BuiltShell> build_shell(ShellConfig config, std::string_view instance_name,
                               RuntimeFinder find_runtime = system_runtime_finder());

// Fits text into a fixed UTF-16 field of `capacity` units, its terminating NUL included, without
// splitting a surrogate pair.
std::u16string fit_utf16(std::u16string_view text, std::size_t capacity);

}  // namespace durvo::shell::win32
