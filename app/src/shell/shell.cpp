#include "shell/shell.h"

#include <array>

namespace durvo::shell {

Status check_openable_url(std::string_view url) {
  // Only links the page can mean: anything else (file:, javascript:, custom handlers) could start
  // a program with the user's rights.
  static constexpr std::array<std::string_view, 4> allowed{"http", "https", "mailto", "tel"};
  auto colon = url.find(':');
  if (colon != std::string_view::npos) {
    std::string scheme;
    for (char c : url.substr(0, colon)) scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    for (auto a : allowed)
      if (scheme == a) return {};
  }
  return make_error("Only web, mail and telephone links can be opened.");
}

}  // namespace durvo::shell
