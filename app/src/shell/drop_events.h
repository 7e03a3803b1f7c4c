#pragma once
// The page's drag events for files dragged onto the window, shared by both window shells:
// "drag://enter" {paths, position}, "drag://over" {position}, "drag://drop" {paths, left_out,
// position} and "drag://leave" null; positions in the page's (logical) pixels. Only paths that
// survive as text are given; the drop names the others in left_out (shell/page_paths).

#include <string>
#include <vector>

#include "shell/page_paths.h"

namespace durvo::shell {

struct PageEvent {
  std::string name;
  std::string payload_json;
};

PageEvent drag_enter_event(const std::vector<std::string>& paths, int x, int y);
PageEvent drag_over_event(int x, int y);
PageEvent drag_drop_event(const PagePaths& dropped, int x, int y);
PageEvent drag_leave_event();

}  // namespace durvo::shell
