#pragma once
// Paths the shells hand to the page (picked and dropped files). They reach the page as JSON text
// and come back from it as the paths to inspect and destroy, so a path goes to the page only when
// its text gives back exactly that path: a Linux name that is not UTF-8, or a Windows name with a
// lone surrogate, would come back with U+FFFD in its place and could name another file. Such a
// path is left out; the page only gets a lossy form of it to tell the user what was not added.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"

namespace durvo::shell {

class Shell;

struct PagePaths {
  std::vector<std::string> paths;     // each one gives back its native path exactly
  std::vector<std::string> left_out;  // lossy text, for showing only
  bool empty() const { return paths.empty() && left_out.empty(); }
};

// Linux: the file system's bytes; they survive as text when they are valid UTF-8.
bool survives_as_text(std::string_view native);
// Windows: UTF-16 as the system gives it; it survives when no surrogate is unpaired.
bool survives_as_text(std::u16string_view native);

void add_native_path(PagePaths& to, std::string_view native);
void add_native_path(PagePaths& to, std::u16string_view native);

// A picker's reply keeps its plain form (the paths; one path or none for a folder). What it left
// out goes to the page first, as "pick://left-out" {"left_out": [...]}.
Result<std::vector<std::string>> hand_over_files(Shell& shell, Result<PagePaths> picked);
Result<std::optional<std::string>> hand_over_folder(Shell& shell, Result<PagePaths> picked);

}  // namespace durvo::shell
