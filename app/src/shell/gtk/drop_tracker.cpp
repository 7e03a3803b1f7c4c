#include "shell/gtk/drop_tracker.h"

#include <utility>

namespace durvo::shell::gtk {

DropTracker::Motion DropTracker::motion(int x, int y) {
  Motion m;
  // A motion after a leave that no drop followed: the pointer left and came back.
  if (leave_pending_) m.events = finish_leave();
  x_ = x;
  y_ = y;
  switch (state_) {
    case State::Idle:
      state_ = State::Entering;
      paths_ = {};
      m.need_data = true;
      break;
    case State::Inside:
      m.events.push_back(drag_over_event(x, y));
      break;
    case State::Entering:
    case State::Ignored:
    case State::Dropping:
      break;
  }
  return m;
}

std::vector<PageEvent> DropTracker::data(PagePaths paths) {
  std::vector<PageEvent> out;
  if (state_ == State::Entering) {
    if (paths.empty()) {
      state_ = State::Ignored;
      return out;
    }
    paths_ = std::move(paths);
    state_ = State::Inside;
    out.push_back(drag_enter_event(paths_.paths, x_, y_));
  } else if (state_ == State::Dropping) {
    state_ = State::Idle;
    if (!paths.empty()) out.push_back(drag_drop_event(paths, x_, y_));
  }
  return out;
}

void DropTracker::leave() {
  if (state_ != State::Idle) leave_pending_ = true;
}

std::vector<PageEvent> DropTracker::settle_leave() {
  if (!leave_pending_) return {};
  return finish_leave();
}

std::vector<PageEvent> DropTracker::finish_leave() {
  std::vector<PageEvent> out;
  leave_pending_ = false;
  if (state_ == State::Inside) out.push_back(drag_leave_event());
  if (state_ != State::Dropping) {
    state_ = State::Idle;
    paths_ = {};
  }
  return out;
}

DropTracker::Drop DropTracker::drop(int x, int y) {
  Drop d;
  leave_pending_ = false;
  x_ = x;
  y_ = y;
  switch (state_) {
    case State::Inside:
      d.accepted = true;
      d.events.push_back(drag_drop_event(paths_, x, y));
      state_ = State::Idle;
      paths_ = {};
      break;
    case State::Idle:
    case State::Entering:  // dropped before the paths arrived
      d.accepted = true;
      d.need_data = true;
      state_ = State::Dropping;
      break;
    case State::Ignored:
    case State::Dropping:
      state_ = State::Idle;
      break;
  }
  return d;
}

}  // namespace durvo::shell::gtk
