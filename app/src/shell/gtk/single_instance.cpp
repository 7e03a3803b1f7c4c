#include "shell/gtk/single_instance.h"

#include <glib-unix.h>
#include <glib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "os/errors.h"
#include "shell/store.h"

namespace durvo::shell::gtk {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxMessage = 1 << 20;

Result<sockaddr_un> address_of(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& native = path.native();
  if (native.size() >= sizeof addr.sun_path) return make_error("The single-instance socket's path is too long.");
  std::memcpy(addr.sun_path, native.c_str(), native.size() + 1);
  return addr;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string hand_over_message(const std::vector<std::string>& args, const std::string& cwd) {
  json::Writer w;
  w.begin_object().field("args", args).field("cwd", cwd).end_object();
  return w.take() + "\n";
}

}  // namespace

fs::path single_instance_socket() {
  fs::path dir;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    dir = runtime;
  } else {
    std::error_code ec;
    dir = fs::temp_directory_path(ec);
    if (ec) dir = "/tmp";
  }
  return dir / (std::string(kAppIdentifier) + "-" + std::to_string(getuid()) + ".sock");
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::vector<std::string>& args,
                                                                const std::string& cwd) {
  const fs::path path = single_instance_socket();
  auto addr = address_of(path);
  if (!addr) return addr.error_info();
  const auto* sa = reinterpret_cast<const sockaddr*>(&*addr);

  // Two tries: a copy starting at the same moment may bind between our connect and our bind.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0) return os::os_error(errno);
    if (::connect(client, sa, sizeof *addr) == 0) {
      const bool sent = send_all(client, hand_over_message(args, cwd));
      ::close(client);
      if (!sent) return make_error("durvo Vorle is already running, but could not be reached.");
      return std::unique_ptr<SingleInstance>();
    }
    const int connect_error = errno;
    ::close(client);
    // Nobody listens: a copy that ended without removing its socket left the file behind.
    if (connect_error == ECONNREFUSED) ::unlink(path.c_str());

    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (server < 0) return os::os_error(errno);
    if (::bind(server, sa, sizeof *addr) == 0 && ::listen(server, 8) == 0)
      return std::unique_ptr<SingleInstance>(new SingleInstance(server, path));
    const int bind_error = errno;
    ::close(server);
    if (bind_error != EADDRINUSE) return os::os_error(bind_error);
  }
  return make_error("durvo Vorle could not tell whether another copy of it is running.");
}

SingleInstance::~SingleInstance() {
  while (!connections_.empty()) close_connection(connections_.back().get());
  if (source_) g_source_remove(source_);
  ::close(fd_);
  ::unlink(path_.c_str());
}

void SingleInstance::listen(Deliver deliver) {
  deliver_ = std::move(deliver);
  if (!source_) source_ = g_unix_fd_add(fd_, G_IO_IN, &SingleInstance::on_accept, this);
}

gboolean SingleInstance::on_accept(gint fd, GIOCondition, gpointer self_ptr) {
  auto* self = static_cast<SingleInstance*>(self_ptr);
  for (;;) {
    const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) break;
    // Only the same user hands over (the socket may sit in the shared temporary folder).
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != getuid()) {
      ::close(client);
      continue;
    }
    auto c = std::make_unique<Connection>();
    c->fd = client;
    c->owner = self;
    c->source = g_unix_fd_add(client, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), &SingleInstance::on_readable, c.get());
    self->connections_.push_back(std::move(c));
  }
  return G_SOURCE_CONTINUE;
}

gboolean SingleInstance::on_readable(gint fd, GIOCondition, gpointer connection) {
  auto* c = static_cast<Connection*>(connection);
  SingleInstance* self = c->owner;
  char chunk[4096];
  bool done = false;
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      c->data.append(chunk, static_cast<std::size_t>(n));
      if (c->data.size() > kMaxMessage) {
        c->data.clear();  // not a hand-over of ours
        done = true;
        break;
      }
      if (c->data.find('\n') != std::string::npos) {
        done = true;
        break;
      }
      continue;
    }
    if (n == 0) done = true;
    else if (errno == EINTR) continue;
    else if (errno != EAGAIN && errno != EWOULDBLOCK) done = true;
    break;
  }
  if (!done) return G_SOURCE_CONTINUE;

  std::string line = c->data.substr(0, c->data.find('\n'));
  c->source = 0;  // removed by returning G_SOURCE_REMOVE
  self->close_connection(c);
  auto message = json::parse_strict(line);
  if (message && message->is_object()) {
    auto args = message->find("args");
    auto cwd = message->find("cwd");
    std::vector<std::string> list;
    if (args != message->end()) {
      if (auto read = json::read_string_list(*args)) list = std::move(*read);
    }
    std::string folder = cwd != message->end() && cwd->is_string() ? cwd->get<std::string>() : std::string();
    if (self->deliver_) self->deliver_(std::move(list), std::move(folder));
  }
  return G_SOURCE_REMOVE;
}

void SingleInstance::close_connection(Connection* c) {
  if (c->source) g_source_remove(c->source);
  ::close(c->fd);
  std::erase_if(connections_, [c](const auto& p) { return p.get() == c; });
}

}  // namespace durvo::shell::gtk
