#pragma once
// What the Linux shell offers beyond the Shell interface: where it takes the files it serves from.
// No GTK types here; its test hooks are in test_hooks_gtk.h.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "shell/pages/pages.h"
#include "shell/platform.h"
#include "shell/shell.h"

namespace durvo::shell::gtk {

struct GtkShellOptions {
  bool single_instance = true;
  PageSource pages;  // none: embedded_pages
  bool automation = false;
};

// build_platform_shell with options: the single-instance check first (when asked), then GTK.
Result<BuiltShell> build_gtk_shell(ShellConfig config, GtkShellOptions options);

}  // namespace durvo::shell::gtk
