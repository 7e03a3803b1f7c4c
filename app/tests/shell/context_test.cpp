#include <cstdint>

#include <gtest/gtest.h>

#include "shell/context.h"

namespace durvo {
namespace {

TEST(Context, DefaultIconIsA256PixelSquareOnATransparentBackground) {
  auto c = shell::build_generated_context();
  auto rgba = c.default_icon_rgba();
  ASSERT_EQ(rgba.size(), 256u * 256u * 4u);
  auto alpha = [&](int x, int y) { return rgba[(std::size_t(y) * 256 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(255, 255), 0);
  EXPECT_EQ(alpha(128, 128), 255);

  // The PNG it was decoded from: signature, then IHDR with width and height 256.
  auto png = c.default_icon_png();
  ASSERT_GT(png.size(), 24u);
  const std::uint8_t head[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                               0, 0, 1, 0, 0, 0, 1, 0};
  for (std::size_t i = 0; i < sizeof head; ++i) EXPECT_EQ(png[i], head[i]) << i;
}

}  // namespace
}  // namespace durvo
