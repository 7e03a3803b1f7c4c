#pragma once
// What portable code must know of the system it runs on, by name rather than by #ifdef: the
// platform's name, its path syntax, a socket option whose rule differs, and the places that belong
// to the system or to the user.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace durvo::os {

#ifdef _WIN32
inline constexpr std::string_view kPlatformName = "windows";
// "\" and "/" both separate, and drive letters and UNC servers prefix a path.
inline constexpr bool kWindowsPathSyntax = true;
// Whether a listening socket sets SO_REUSEADDR, so that a restart can take its port while old
// connections linger in TIME_WAIT. On Windows the option would let another program bind the same
// port beside it, so it stays off there.
inline constexpr bool kListenerReusesAddress = false;
#else
inline constexpr std::string_view kPlatformName = "linux";
inline constexpr bool kWindowsPathSyntax = false;
inline constexpr bool kListenerReusesAddress = true;
#endif

constexpr bool is_path_separator(char c) { return c == '/' || (kWindowsPathSyntax && c == '\\'); }

// The system's own folders, which no job of the user's may destroy. Windows: SystemRoot, windir,
// ProgramFiles, ProgramFiles(x86), ProgramData and PUBLIC (each when set, text and not empty).
// Linux: the system's top-level trees.
std::vector<std::string> system_roots();

// The user's profile folder: USERPROFILE on Windows, HOME on Linux; none when unset or not text.
std::optional<std::string> home_folder();

}  // namespace durvo::os
