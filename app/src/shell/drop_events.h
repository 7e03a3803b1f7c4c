#pragma once
// The page's drag events for files dragged onto the window, shared by both window shells:
// "drag://enter" {paths, position}, "drag://over" {position}, "drag://drop" {paths, position} and
// "drag://leave" null; positions in the page's (logical) pixels.

#include <string>
#include <vector>

namespace durvo::shell {

struct PageEvent {
  std::string name;
  std::string payload_json;
};

PageEvent drag_enter_event(const std::vector<std::string>& paths, int x, int y);
PageEvent drag_over_event(int x, int y);
PageEvent drag_drop_event(const std::vector<std::string>& paths, int x, int y);
PageEvent drag_leave_event();

}  // namespace durvo::shell
