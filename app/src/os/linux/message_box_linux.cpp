#include "os/message_box.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/text.h"

namespace durvo::os {

namespace {

bool display_present() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v && *v) return true;
  }
  return false;
}

}  // namespace

int message_box(std::string_view text, std::string_view caption, BoxIcon icon) {
  // GTK takes only valid UTF-8.
  const std::string t = text::utf8_lossy(text);
  const std::string c = text::utf8_lossy(caption);
  if (display_present() && gtk_init_check(nullptr, nullptr)) {
    GtkWidget* dialog = gtk_message_dialog_new(
        nullptr, GTK_DIALOG_MODAL, icon == BoxIcon::Error ? GTK_MESSAGE_ERROR : GTK_MESSAGE_WARNING,
        GTK_BUTTONS_OK, "%s", t.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), c.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    // Let the window actually disappear before the caller goes on (it may exit next).
    while (gtk_events_pending()) gtk_main_iteration();
  } else {
    const std::string line = c + ": " + t + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  return 1;  // the OK button, as IDOK
}

}  // namespace durvo::os
