#pragma once
// What the GTK shell's own pieces outside gtk_shell.cpp (its test hooks) reach of the shell object.

#include "shell/shell.h"

namespace durvo::shell::gtk {

class WebView;
class MainWindow;

// The shell's web view and main window; none before run() has made them, or without a window.
WebView* web_view_of(Shell& shell);
MainWindow* main_window_of(Shell& shell);

}  // namespace durvo::shell::gtk
