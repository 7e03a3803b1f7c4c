#pragma once
// The running process: its command line, executable, elevation and elevated relaunch.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"

namespace durvo::os {

// The process's arguments, program name first. Windows: GetCommandLineW split by the C runtime's
// rules; an argument that is not valid text is kept lossily decoded (it can never match a flag).
std::vector<std::string> process_arguments();

std::optional<std::filesystem::path> current_exe_path();
inline constexpr std::string_view kOwnPathUnknownText = "The program's own path could not be read.";

// Windows: the process token reports elevation. Linux: the effective user is root.
bool is_elevated();

// Starts this executable elevated with the given parameter text and does not wait.
// Windows: ShellExecuteW "runas" (a declined prompt is the system's "canceled" error). Linux:
// through /usr/bin/pkexec (the display variables passed on). An error says why nothing started.
Status relaunch_elevated(std::string_view parameters);

// Starts a program with no arguments in the given working folder, detached (Windows: the flags
// DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP), and does not wait for it.
Status start_detached(const std::filesystem::path& program, const std::filesystem::path& working_folder);

}  // namespace durvo::os
