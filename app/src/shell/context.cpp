#include "shell/context.h"

namespace durvo::shell {
namespace {

#include "icon_data.inc"

static_assert(sizeof kIconRgba == 256 * 256 * 4);

}  // namespace

std::span<const std::uint8_t> Context::default_icon_rgba() const { return kIconRgba; }
std::span<const std::uint8_t> Context::default_icon_png() const { return kIconPng; }

Context build_generated_context() {
  Context c;
  c.version = DURVO_VERSION;
  c.vendor_origin = DURVO_VENDOR_ORIGIN;
  return c;
}

}  // namespace durvo::shell
