#pragma once
// One running copy per user: the first binds a Unix-domain socket, and a later start connects to
// it, sends its arguments and working folder as one JSON line and exits.

#include <glib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/errors.h"

namespace durvo::shell::gtk {

// $XDG_RUNTIME_DIR/app.durvo.vorle-<uid>.sock (the system's temporary folder without it).
std::filesystem::path single_instance_socket();

class SingleInstance {
 public:
  using Deliver = std::function<void(std::vector<std::string> args, std::string cwd)>;

  // Handed over (none): another copy runs and has been sent args and cwd. Otherwise the socket is
  // ours; a socket file that no copy listens on any more is replaced.
  static Result<std::unique_ptr<SingleInstance>> acquire(const std::vector<std::string>& args,
                                                         const std::string& cwd);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Accepts hand-overs on the main loop from now on; deliver runs there.
  void listen(Deliver deliver);

 private:
  struct Connection {
    int fd = -1;
    unsigned source = 0;
    std::string data;
    SingleInstance* owner = nullptr;
  };
  SingleInstance(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  static gboolean on_accept(gint fd, GIOCondition condition, gpointer self);
  static gboolean on_readable(gint fd, GIOCondition condition, gpointer connection);
  void close_connection(Connection* c);

  int fd_;
  std::filesystem::path path_;
  unsigned source_ = 0;
  Deliver deliver_;
  std::vector<std::unique_ptr<Connection>> connections_;
};

}  // namespace durvo::shell::gtk
