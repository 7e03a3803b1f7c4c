#pragma once
// The product's name as people read it, and its identifier: the data folder's name, the
// single-instance address, the login item's and the tray icon's names.

#include <string_view>

namespace durvo {

inline constexpr std::string_view kProductName = "durvo Vorle";
inline constexpr std::string_view kAppIdentifier = "app.durvo.vorle";

}  // namespace durvo
