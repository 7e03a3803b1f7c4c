#include "os/window_corners.h"

namespace durvo::os {

// The window manager draws the corners; there is nothing to ask it.
void request_round_corners(void*) {}

}  // namespace durvo::os
