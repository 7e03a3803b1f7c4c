#include "shell/win32/window_geometry.h"

#include <algorithm>

namespace durvo::shell::win32 {

int scale_to_dpi(int logical, int dpi) {
  if (dpi <= 0) dpi = 96;
  const long long scaled = static_cast<long long>(logical) * dpi;
  return static_cast<int>((scaled + (scaled >= 0 ? 48 : -48)) / 96);
}

Size window_size_for(Size client, int dpi, Frame frame) {
  return {scale_to_dpi(client.width, dpi) + 2 * frame.side, scale_to_dpi(client.height, dpi) + frame.bottom};
}

Rect centred_in(const Rect& work_area, Size size) {
  const int area_w = work_area.right - work_area.left;
  const int area_h = work_area.bottom - work_area.top;
  // Larger than the work area: start at its top-left corner, so the title bar stays reachable.
  const int left = work_area.left + std::max(0, (area_w - size.width) / 2);
  const int top = work_area.top + std::max(0, (area_h - size.height) / 2);
  return {left, top, left + size.width, top + size.height};
}

Rect client_area_for(const Rect& window, Frame frame, bool maximized) {
  Rect r = window;
  r.left += frame.side;
  r.right -= frame.side;
  r.bottom -= frame.bottom;
  if (maximized) r.top += frame.bottom;
  return r;
}

Hit hit_test(Point p, Size size, int border, int corner, bool maximized) {
  if (maximized || p.x < 0 || p.y < 0 || p.x >= size.width || p.y >= size.height) return Hit::Client;
  const bool top = p.y < border;
  const bool left = p.x < border, right = p.x >= size.width - border;
  const bool bottom = p.y >= size.height - border;
  // Near the top corners the corner grip reaches further along both edges.
  const bool near_top = p.y < corner;
  const bool near_left = p.x < corner, near_right = p.x >= size.width - corner;
  if ((top && near_left) || (near_top && left)) return Hit::TopLeft;
  if ((top && near_right) || (near_top && right)) return Hit::TopRight;
  if (top) return Hit::Top;
  if (bottom && left) return Hit::BottomLeft;
  if (bottom && right) return Hit::BottomRight;
  if (left) return Hit::Left;
  if (right) return Hit::Right;
  if (bottom) return Hit::Bottom;
  return Hit::Client;
}

}  // namespace durvo::shell::win32
