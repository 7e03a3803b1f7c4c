#include "shell/gtk/window.h"

#include <utility>
#include <vector>

namespace durvo::shell::gtk {

namespace {

constexpr int kIconSide = 256;
constexpr double kResizeBorder = 5;  // logical pixels along the edge that resize the window

const char* cursor_name(GdkWindowEdge edge) {
  switch (edge) {
    case GDK_WINDOW_EDGE_NORTH_WEST: return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH: return "n-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST: return "ne-resize";
    case GDK_WINDOW_EDGE_WEST: return "w-resize";
    case GDK_WINDOW_EDGE_EAST: return "e-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST: return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH: return "s-resize";
    case GDK_WINDOW_EDGE_SOUTH_EAST: return "se-resize";
  }
  return "default";
}

Error window_closed() { return make_error("The window has been closed."); }

}  // namespace

MainWindow::MainWindow(const WindowConfig& config, std::span<const std::uint8_t> icon_rgba,
                       std::shared_ptr<UiQueue> queue, std::unique_ptr<WebView> web,
                       std::function<void()> on_close_request)
    : config_(config), queue_(std::move(queue)), web_(std::move(web)), on_close_request_(std::move(on_close_request)) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, config.title.c_str());
  gtk_window_set_default_size(w, config.width, config.height);
  GdkGeometry geometry{};
  geometry.min_width = config.min_width;
  geometry.min_height = config.min_height;
  gtk_window_set_geometry_hints(w, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(w, config.decorations);
  gtk_window_set_resizable(w, config.resizable);
  if (config.transparent) {
    // Without a compositor there is no RGBA visual: the window is then simply opaque.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_)))
      gtk_widget_set_visual(window_, visual);
    gtk_widget_set_app_paintable(window_, TRUE);
  }
  if (icon_rgba.size() == static_cast<std::size_t>(kIconSide) * kIconSide * 4) {
    GBytes* bytes = g_bytes_new(icon_rgba.data(), icon_rgba.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, kIconSide, kIconSide, kIconSide * 4);
    g_bytes_unref(bytes);
    gtk_window_set_icon(w, icon);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }

  GtkWidget* view = web_->widget();
  gtk_widget_add_events(view, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK);
  g_signal_connect(view, "button-press-event", G_CALLBACK(&MainWindow::on_button_press), this);
  g_signal_connect(view, "button-release-event", G_CALLBACK(&MainWindow::on_button_release), this);
  g_signal_connect(view, "motion-notify-event", G_CALLBACK(&MainWindow::on_motion), this);
  gtk_container_add(GTK_CONTAINER(window_), view);
  gtk_widget_show(view);

  g_signal_connect(window_, "delete-event", G_CALLBACK(&MainWindow::on_delete), this);
}

MainWindow::~MainWindow() {
  destroy();
  web_.reset();
}

void MainWindow::destroy() {
  if (!window_) return;
  GtkWidget* w = std::exchange(window_, nullptr);
  g_signal_handlers_disconnect_by_data(w, this);
  g_signal_handlers_disconnect_by_data(web_->widget(), this);
  gtk_widget_destroy(w);
}

Status MainWindow::on_window(std::function<void(GtkWindow*)> fn) {
  return call_on_ui<void>(*queue_, [this, fn = std::move(fn)]() -> Status {
    if (!window_) return window_closed();
    fn(GTK_WINDOW(window_));
    return {};
  });
}

Status MainWindow::show() {
  return on_window([](GtkWindow* w) {
    gtk_widget_show(GTK_WIDGET(w));
    gtk_window_present(w);
  });
}

Status MainWindow::hide() {
  return on_window([](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
}

Status MainWindow::unminimize() {
  return on_window([](GtkWindow* w) { gtk_window_deiconify(w); });
}

Status MainWindow::focus() {
  return on_window([](GtkWindow* w) { gtk_window_present(w); });
}

Result<void*> MainWindow::native_handle() {
  // The pointer itself may be read anywhere; using it is for the UI thread.
  if (!window_) return window_closed();
  return static_cast<void*>(window_);
}

void MainWindow::send_delete_event() {
  if (!window_) return;
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  gtk_widget_realize(window_);
  event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window_)));
  event->any.send_event = TRUE;
  gtk_main_do_event(event);
  gdk_event_free(event);
}

void MainWindow::window_action(std::string_view action) {
  if (!window_) return;
  GtkWindow* w = GTK_WINDOW(window_);
  if (action == "minimize") {
    gtk_window_iconify(w);
  } else if (action == "toggleMaximize") {
    if (gtk_window_is_maximized(w))
      gtk_window_unmaximize(w);
    else
      gtk_window_maximize(w);
  } else if (action == "close") {
    if (on_close_request_) on_close_request_();
  } else if (action == "startDragging") {
    // The page asks after the press has reached it; a released button starts nothing.
    if (pressed_ && press_button_ == 1)
      gtk_window_begin_move_drag(w, static_cast<gint>(press_button_), static_cast<gint>(press_x_root_),
                                 static_cast<gint>(press_y_root_), press_time_);
  }
}

gboolean MainWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self_ptr) {
  auto* self = static_cast<MainWindow*>(self_ptr);
  if (self->on_close_request_) self->on_close_request_();
  return TRUE;  // the close request decides; it destroys the window itself
}

std::optional<GdkWindowEdge> MainWindow::edge_at(double x, double y) const {
  if (!config_.resizable || !window_ || gtk_window_is_maximized(GTK_WINDOW(window_))) return std::nullopt;
  const int width = gtk_widget_get_allocated_width(window_);
  const int height = gtk_widget_get_allocated_height(window_);
  const bool left = x < kResizeBorder, right = x >= width - kResizeBorder;
  const bool top = y < kResizeBorder, bottom = y >= height - kResizeBorder;
  if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
  if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
  if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) return GDK_WINDOW_EDGE_NORTH;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  if (left) return GDK_WINDOW_EDGE_WEST;
  if (right) return GDK_WINDOW_EDGE_EAST;
  return std::nullopt;
}

gboolean MainWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self_ptr) {
  auto* self = static_cast<MainWindow*>(self_ptr);
  if (event->type != GDK_BUTTON_PRESS) return FALSE;
  self->pressed_ = true;
  self->press_button_ = event->button;
  self->press_x_root_ = event->x_root;
  self->press_y_root_ = event->y_root;
  self->press_time_ = event->time;
  if (event->button == 1) {
    if (auto edge = self->edge_at(event->x, event->y)) {
      gtk_window_begin_resize_drag(GTK_WINDOW(self->window_), *edge, static_cast<gint>(event->button),
                                   static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time);
      return TRUE;
    }
  }
  return FALSE;
}

gboolean MainWindow::on_button_release(GtkWidget*, GdkEventButton*, gpointer self_ptr) {
  static_cast<MainWindow*>(self_ptr)->pressed_ = false;
  return FALSE;
}

gboolean MainWindow::on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer self_ptr) {
  auto* self = static_cast<MainWindow*>(self_ptr);
  if (self->pressed_) return FALSE;
  auto edge = self->edge_at(event->x, event->y);
  if (edge == self->cursor_edge_) return FALSE;
  self->cursor_edge_ = edge;
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  if (!gdk_window) return FALSE;
  if (edge) {
    GdkCursor* cursor = gdk_cursor_new_from_name(gtk_widget_get_display(widget), cursor_name(*edge));
    gdk_window_set_cursor(gdk_window, cursor);
    if (cursor) g_object_unref(cursor);
  } else {
    gdk_window_set_cursor(gdk_window, nullptr);  // the page sets its own again as the pointer moves on
  }
  return FALSE;
}

}  // namespace durvo::shell::gtk
