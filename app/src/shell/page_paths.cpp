/*
 * Sorts native paths into exact UTF-8 text for the page and lossy text for display, and turns a
 * picker's result into its plain reply. Before handing back the kept paths, it tells the page
 * about any left-out ones through an event.
 */
#include "shell/page_paths.h"

#include "core/json.h"
#include "core/text.h"
#include "shell/shell.h"

namespace durvo::shell {

namespace {

void tell_left_out(Shell& shell, const std::vector<std::string>& left_out) {
  // When nothing was left out, no event is sent.
  if (left_out.empty()) return;
  shell.emit_event("pick://left-out", json::Writer().begin_object().field("left_out", left_out).end_object().take());
}

}  // namespace

bool survives_as_text(std::string_view native) { return text::is_valid_utf8(native); }

bool survives_as_text(std::u16string_view native) { return text::utf16_to_utf8(native).has_value(); }

void add_native_path(PagePaths& to, std::string_view native) {
  if (survives_as_text(native))
    to.paths.emplace_back(native);
  else
    to.left_out.push_back(text::utf8_lossy(native));
}

void add_native_path(PagePaths& to, std::u16string_view native) {
  // The conversion is done once and its exact result reused, rather than checking with
  // survives_as_text first and converting again.
  if (auto exact = text::utf16_to_utf8(native))
    to.paths.push_back(std::move(*exact));
  else
    to.left_out.push_back(text::utf16_to_utf8_lossy(native));
}

Result<std::vector<std::string>> hand_over_files(Shell& shell, Result<PagePaths> picked) {
  // A picker error passes through unchanged and sends no left-out event.
  if (!picked) return picked.error_info();
  tell_left_out(shell, picked->left_out);
  return std::move(picked->paths);
}

Result<std::optional<std::string>> hand_over_folder(Shell& shell, Result<PagePaths> picked) {
  auto paths = hand_over_files(shell, std::move(picked));
  if (!paths) return paths.error_info();
  // A pick where every path was left out still sends the event, then replies with no folder.
  if (paths->empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(paths->front()));
}

}  // namespace durvo::shell
