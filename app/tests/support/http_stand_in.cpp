#include "support/http_stand_in.h"

#include <map>
#include <thread>

#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

namespace durvo::testing {

using asio::ip::tcp;

struct HttpStandIn::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::uint16_t port = acceptor.local_endpoint().port();
  std::thread thread;

  mutable std::mutex mu;
  bool silent = false;
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  std::vector<std::string> heads;
  std::map<std::string, std::string, std::less<>> path_replies;  // by request path

  struct Connection {
    explicit Connection(asio::io_context& io) : socket(io) {}
    tcp::socket socket;
    asio::streambuf in;
    std::string out;
  };
  // Silent connections stay here, open, until the server goes.
  std::vector<std::shared_ptr<Connection>> held;

  // "GET /path HTTP/1.1" -> "/path".
  static std::string_view request_path(std::string_view head) {
    const std::size_t start = head.find(' ');
    if (start == std::string_view::npos) return {};
    const std::size_t end = head.find(' ', start + 1);
    if (end == std::string_view::npos) return {};
    return head.substr(start + 1, end - start - 1);
  }

  void accept_next() {
    auto c = std::make_shared<Connection>(io);
    acceptor.async_accept(c->socket, [this, c](std::error_code ec) {
      if (ec) return;
      read_head(c);
      accept_next();
    });
  }

  void read_head(const std::shared_ptr<Connection>& c) {
    asio::async_read_until(c->socket, c->in, "\r\n\r\n", [this, c](std::error_code ec, std::size_t n) {
      if (ec) return;
      std::string head(asio::buffers_begin(c->in.data()), asio::buffers_begin(c->in.data()) + n);
      bool hold;
      {
        std::lock_guard lock(mu);
        heads.push_back(head);
        hold = silent;
        auto routed = path_replies.find(request_path(head));
        c->out = routed == path_replies.end() ? reply : routed->second;
      }
      if (hold) {
        held.push_back(c);
        return;
      }
      asio::async_write(c->socket, asio::buffer(c->out), [c](std::error_code, std::size_t) {
        std::error_code ignored;
        c->socket.shutdown(tcp::socket::shutdown_both, ignored);
        c->socket.close(ignored);
      });
    });
  }
};

namespace {

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

HttpStandIn::HttpStandIn() : impl_(std::make_unique<Impl>()) {
  impl_->accept_next();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

HttpStandIn::~HttpStandIn() {
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t HttpStandIn::port() const { return impl_->port; }

std::string HttpStandIn::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

namespace {

std::string make_reply(int status, const std::string& body, const std::vector<std::string>& extra_headers) {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (const auto& h : extra_headers) r += h + "\r\n";
  // A 304 has no body by definition; clients do not read one even when a length is given.
  if (status != 304) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "Connection: close\r\n\r\n";
  if (status != 304) r += body;
  return r;
}

}  // namespace

void HttpStandIn::answer(int status, std::string body, std::vector<std::string> extra_headers) {
  std::string r = make_reply(status, body, extra_headers);
  std::lock_guard lock(impl_->mu);
  impl_->reply = std::move(r);
  impl_->silent = false;
}

void HttpStandIn::answer_path(std::string path, int status, std::string body, std::vector<std::string> extra_headers) {
  std::string r = make_reply(status, body, extra_headers);
  std::lock_guard lock(impl_->mu);
  impl_->path_replies.insert_or_assign(std::move(path), std::move(r));
}

void HttpStandIn::stay_silent() {
  std::lock_guard lock(impl_->mu);
  impl_->silent = true;
}

std::vector<std::string> HttpStandIn::request_heads() const {
  std::lock_guard lock(impl_->mu);
  return impl_->heads;
}

std::uint16_t closed_loopback_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

}  // namespace durvo::testing
