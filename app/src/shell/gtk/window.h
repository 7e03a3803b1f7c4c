#pragma once
// The main window: a frameless, transparent GTK window holding the page's web view. Without a
// native frame it moves and resizes itself: presses on the page's drag regions start a move, and
// presses on its outer edge a resize.

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "shell/context.h"
#include "shell/gtk/ui_queue.h"
#include "shell/gtk/webview.h"
#include "shell/shell.h"

namespace durvo::shell::gtk {

class MainWindow final : public Window {
 public:
  MainWindow(const WindowConfig& config, std::span<const std::uint8_t> icon_rgba, std::shared_ptr<UiQueue> queue,
             std::unique_ptr<WebView> web, std::function<void()> on_close_request);
  ~MainWindow() override;

  Status show() override;
  Status hide() override;
  Status unminimize() override;
  Status focus() override;
  Result<void*> native_handle() override;

  bool open() const { return window_ != nullptr; }
  WebView* web() { return window_ ? web_.get() : nullptr; }
  GtkWindow* gtk_window() const { return window_ ? GTK_WINDOW(window_) : nullptr; }
  void window_action(std::string_view action);  // from the page's currentWindow
  void destroy();
  void send_delete_event();

 private:
  Status on_window(std::function<void(GtkWindow*)> fn);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean on_button_release(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean on_motion(GtkWidget*, GdkEventMotion* event, gpointer self);
  std::optional<GdkWindowEdge> edge_at(double x, double y) const;

  WindowConfig config_;
  std::shared_ptr<UiQueue> queue_;
  std::unique_ptr<WebView> web_;
  std::function<void()> on_close_request_;
  GtkWidget* window_ = nullptr;

  // The last primary press on the page, which a move starts from.
  bool pressed_ = false;
  guint press_button_ = 0;
  double press_x_root_ = 0, press_y_root_ = 0;
  guint32 press_time_ = 0;
  std::optional<GdkWindowEdge> cursor_edge_;
};

}  // namespace durvo::shell::gtk
