#pragma once
// Modal message boxes with one OK button and no owner window.

#include <string_view>

namespace durvo::os {

enum class BoxIcon { Error, Warning };

// Windows: MessageBoxW with MB_ICONERROR or MB_ICONWARNING, each with MB_SETFOREGROUND; returns its
// result. Linux: a GTK dialog when a display is present, else the text on standard error.
int message_box(std::string_view text, std::string_view caption, BoxIcon icon);

}  // namespace durvo::os
