#pragma once
// Turns GTK's drag-destination signals for a file drag into the page's drag events:
// "drag://enter" {paths, position}, "drag://over" {position}, "drag://drop" {paths, left_out,
// position} and "drag://leave" null. A drag whose files all have names that are not text still
// counts as a file drag, so its drop can tell the page what was left out. GTK sends a leave right before every drop, so a leave is only reported
// once the caller has seen the main loop go idle without a drop (settle_leave).

#include <optional>
#include <string>
#include <vector>

#include "shell/drop_events.h"

namespace durvo::shell::gtk {

class DropTracker {
 public:
  // The pointer moved during a drag that offers files. need_data: ask the source for its paths.
  struct Motion {
    bool need_data = false;
    std::vector<PageEvent> events;
  };
  Motion motion(int x, int y);
  // The drag's file paths arrived (empty: it carries no local files and is ignored).
  std::vector<PageEvent> data(PagePaths paths);
  void leave();                          // remembered until settle_leave
  std::vector<PageEvent> settle_leave();  // the loop went idle after a leave
  // The files were dropped. need_data: the paths are not known yet; the drop event follows data().
  struct Drop {
    bool accepted = false;
    bool need_data = false;
    std::vector<PageEvent> events;
  };
  Drop drop(int x, int y);

  bool ignoring() const { return state_ == State::Ignored; }  // a drag without local files

 private:
  enum class State { Idle, Entering, Inside, Ignored, Dropping };
  std::vector<PageEvent> finish_leave();

  State state_ = State::Idle;
  bool leave_pending_ = false;
  int x_ = 0, y_ = 0;
  PagePaths paths_;
};

}  // namespace durvo::shell::gtk
