#include "shell/drop_events.h"

#include "core/json.h"

namespace durvo::shell {

namespace {

void write_position(json::Writer& w, int x, int y) {
  w.key("position").begin_object().field("x", x).field("y", y).end_object();
}

// left_out: only the drop names what it left out.
PageEvent with_paths(const char* name, const std::vector<std::string>& paths,
                     const std::vector<std::string>* left_out, int x, int y) {
  json::Writer w;
  w.begin_object().field("paths", paths);
  if (left_out) w.field("left_out", *left_out);
  write_position(w, x, y);
  w.end_object();
  return {name, w.take()};
}

}  // namespace

PageEvent drag_enter_event(const std::vector<std::string>& paths, int x, int y) {
  return with_paths("drag://enter", paths, nullptr, x, y);
}

PageEvent drag_over_event(int x, int y) {
  json::Writer w;
  w.begin_object();
  write_position(w, x, y);
  w.end_object();
  return {"drag://over", w.take()};
}

PageEvent drag_drop_event(const PagePaths& dropped, int x, int y) {
  return with_paths("drag://drop", dropped.paths, &dropped.left_out, x, y);
}

PageEvent drag_leave_event() { return {"drag://leave", "null"}; }

}  // namespace durvo::shell
