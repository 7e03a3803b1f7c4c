#pragma once
// The frameless main window's arithmetic, apart from the calls that apply it: sizes in logical
// pixels scaled to a monitor's DPI, centring in a work area, and which edge a point of the window
// resizes. No platform header here, so tests can include it.
//
// The window keeps the system's frame on the left, right and bottom (outside the visible window
// on Windows 10 and 11, so its resize borders, drop shadow and snap work as usual) and gives the
// caption and top border to the page. Only the top edge is ours to hit-test.

namespace durvo::shell::win32 {

struct Size {
  int width = 0, height = 0;
  bool operator==(const Size&) const = default;
};
struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const Rect&) const = default;
};

// Logical pixels (96 per inch) at `dpi`, rounded to the nearest pixel.
int scale_to_dpi(int logical, int dpi);

// The frame the system keeps on each side, in physical pixels (its resize border and padding).
struct Frame {
  int side = 0;    // left and right
  int bottom = 0;  // the top has none: the page draws the title bar there
};

// The window's outer size for a page area of `client` logical pixels.
Size window_size_for(Size client, int dpi, Frame frame);

// `size` centred in `work_area`, kept inside it where it fits.
Rect centred_in(const Rect& work_area, Size size);

// The client area for the window rectangle `window`: inside the frame's sides and bottom; a
// maximized window hangs over the monitor by its frame on every side, which it loses too.
Rect client_area_for(const Rect& window, Frame frame, bool maximized);

enum class Hit { Client, Top, TopLeft, TopRight, Left, Right, Bottom, BottomLeft, BottomRight };

// What a press at `point` (relative to the window's top-left corner) of a window of `size`
// does: `border` pixels along the edges resize (the sides widen to `corner` near the top
// corners); a maximized window does not resize.
struct Point {
  int x = 0, y = 0;
};
Hit hit_test(Point point, Size size, int border, int corner, bool maximized);

}  // namespace durvo::shell::win32
