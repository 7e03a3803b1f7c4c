#include "shell/drop_events.h"

#include "core/json.h"

namespace durvo::shell {

namespace {

void write_position(json::Writer& w, int x, int y) {
  w.key("position").begin_object().field("x", x).field("y", y).end_object();
}

PageEvent with_paths(const char* name, const std::vector<std::string>& paths, int x, int y) {
  json::Writer w;
  w.begin_object().field("paths", paths);
  write_position(w, x, y);
  w.end_object();
  return {name, w.take()};
}

}  // namespace

PageEvent drag_enter_event(const std::vector<std::string>& paths, int x, int y) {
  return with_paths("drag://enter", paths, x, y);
}

PageEvent drag_over_event(int x, int y) {
  json::Writer w;
  w.begin_object();
  write_position(w, x, y);
  w.end_object();
  return {"drag://over", w.take()};
}

PageEvent drag_drop_event(const std::vector<std::string>& paths, int x, int y) {
  return with_paths("drag://drop", paths, x, y);
}

PageEvent drag_leave_event() { return {"drag://leave", "null"}; }

}  // namespace durvo::shell
