// The tray icon image: RGBA pixels scaled to the notification area's icon size and turned into an
// HICON with an alpha channel.

#include <algorithm>

#include "shell/win32/win32_parts.h"

namespace durvo::shell::win32 {

namespace {

// Area averaging in premultiplied form, so that transparent pixels do not darken the edges.
std::vector<std::uint8_t> scale_to_bgra(std::span<const std::uint8_t> rgba, int width, int height, int size) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size) * size * 4);
  for (int ty = 0; ty < size; ++ty) {
    int y0 = ty * height / size;
    int y1 = std::max(y0 + 1, (ty + 1) * height / size);
    for (int tx = 0; tx < size; ++tx) {
      int x0 = tx * width / size;
      int x1 = std::max(x0 + 1, (tx + 1) * width / size);
      std::uint64_t r = 0, g = 0, b = 0, a = 0, n = 0;
      for (int y = y0; y < y1; ++y) {
        const std::uint8_t* p = rgba.data() + (static_cast<std::size_t>(y) * width + x0) * 4;
        for (int x = x0; x < x1; ++x, p += 4) {
          r += std::uint64_t{p[0]} * p[3];
          g += std::uint64_t{p[1]} * p[3];
          b += std::uint64_t{p[2]} * p[3];
          a += p[3];
          ++n;
        }
      }
      std::uint8_t* q = out.data() + (static_cast<std::size_t>(ty) * size + tx) * 4;
      if (a == 0) continue;  // fully transparent: black with alpha 0
      q[0] = static_cast<std::uint8_t>((b + a / 2) / a);
      q[1] = static_cast<std::uint8_t>((g + a / 2) / a);
      q[2] = static_cast<std::uint8_t>((r + a / 2) / a);
      q[3] = static_cast<std::uint8_t>((a + n / 2) / n);
    }
  }
  return out;
}

}  // namespace

HICON icon_from_rgba(std::span<const std::uint8_t> rgba, int width, int height, int size) {
  if (width <= 0 || height <= 0 || size <= 0 ||
      rgba.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4) {
    return nullptr;
  }
  std::vector<std::uint8_t> bgra = scale_to_bgra(rgba, width, height, size);

  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = size;
  header.bV5Height = -size;  // top-down rows
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;

  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP color = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits,
                                   nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (!color || !bits) {
    if (color) DeleteObject(color);
    return nullptr;
  }
  std::copy(bgra.begin(), bgra.end(), static_cast<std::uint8_t*>(bits));
  GdiFlush();

  // With an alpha channel in the colour bitmap the mask is not used, but an icon needs one.
  HBITMAP mask = CreateBitmap(size, size, 1, 1, nullptr);
  if (!mask) {
    DeleteObject(color);
    return nullptr;
  }
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmMask = mask;
  info.hbmColor = color;
  HICON icon = CreateIconIndirect(&info);
  DeleteObject(mask);
  DeleteObject(color);
  return icon;
}

}  // namespace durvo::shell::win32
