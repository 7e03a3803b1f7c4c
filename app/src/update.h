#pragma once
// The update check: the vendor's version manifest compared with the running version.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/runtime.h"

namespace durvo {

struct App;

// The front-end command check_update: the UpdateInfo JSON text
// {"current":…,"latest":…,"newer":…,"url":…}, or an error text.
Task<Result<std::string>> check_update(App& app);

// Version texts compare as dotted numbers: "1.10.0-rc1" is {1, 10, 0}. Every "." starts a piece
// (so "" is one piece); a piece is the number its leading ASCII digits spell, and 0 when it has
// none or they do not fit in 64 bits.
struct VersionCursor {
  std::string_view rest;
  bool done = false;
};
std::optional<std::uint64_t> next_version_part(VersionCursor& cursor);  // none: no pieces left
std::vector<std::uint64_t> split_version(std::string_view version);
// Compared number by number, a missing number counting as 0.
bool is_newer_version(std::string_view candidate, std::string_view current);

}  // namespace durvo
