#pragma once
// The window shell's fixed configuration: package information, the main window and the icons.
// The page's files and its security policy are in shell/pages (served by the Linux web view).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/product.h"

namespace durvo::shell {

struct WindowConfig {
  std::string label = "main";
  std::string title = "durvo Vorle";
  int width = 1000, height = 700;
  int min_width = 900, min_height = 620;
  bool visible_at_start = false;
  bool decorations = false;
  bool transparent = true;
  bool shadow = true;
  bool resizable = true;
  bool drag_drop = true;
  bool private_browsing = false;
  std::string start_page = "/index.html";
};

struct Context {
  std::string product_name = "durvo Vorle";
  std::string version;             // the build's version
  std::string identifier{kAppIdentifier};
  std::string vendor_origin;       // the vendor's web site, https
  WindowConfig window;

  // The default window icon: 256 x 256 RGBA pixels (none when the build has no icon).
  std::span<const std::uint8_t> default_icon_rgba() const;
  std::span<const std::uint8_t> default_icon_png() const;
};

Context build_generated_context();

}  // namespace durvo::shell
