#include "os/http.h"

#include <optional>
#include <utility>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/text.h"

namespace durvo::os {

namespace {

class BlockingPoolClient final : public HttpClient {
 public:
  BlockingPoolClient(Runtime& runtime, HttpOptions options) : runtime_(runtime), options_(std::move(options)) {}

  Task<Result<HttpResponse>> get(std::string url) override {
    // The job owns copies: an aborted task may drop this client while the transfer still runs.
    auto job = [url = std::move(url), options = options_] { return http_get_blocking(url, options); };
    Result<Result<HttpResponse>> done = co_await runtime_.spawn_blocking_job(std::move(job));
    if (!done) co_return done.error_info();
    co_return std::move(done).value();
  }

 private:
  Runtime& runtime_;
  HttpOptions options_;
};

// Hands each POST to the platform's transport and sleeps until the transport's thread posts the
// outcome back to the waiting task's strand.
class TransportClient final : public PooledHttpsClient {
 public:
  TransportClient() : transport_(detail::make_post_transport()) {}

  Task<Result<HttpResponse>> post(HttpsServer server, HttpPost request) override {
    // Shared with the transport: the task may be aborted and gone before the transfer ends.
    struct Waiter {
      explicit Waiter(const asio::any_io_executor& ex) : wake(ex) {}
      asio::steady_timer wake;  // never expires; the outcome cancels it
      std::optional<Result<HttpResponse>> outcome;  // touched only on the task's strand
    };
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<Waiter>(ex);
    waiter->wake.expires_at(asio::steady_timer::time_point::max());
    detail::PostTransport::Done done = [waiter](Result<HttpResponse> outcome) {
      asio::post(waiter->wake.get_executor(), [waiter, outcome = std::move(outcome)]() mutable {
        waiter->outcome.emplace(std::move(outcome));
        waiter->wake.cancel();
      });
    };
    transport_->start(std::move(server), std::move(request), std::move(done));
    // The outcome arrives through the strand, so it cannot slip in between this test and the wait.
    if (!waiter->outcome) {
      asio::error_code ec;
      co_await waiter->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!waiter->outcome) throw asio::system_error(asio::error::operation_aborted);  // the task was aborted
    co_return std::move(*waiter->outcome);
  }

  void close() override { transport_->close(); }

 private:
  std::unique_ptr<detail::PostTransport> transport_;
};

}  // namespace

std::unique_ptr<PooledHttpsClient> make_pooled_https_client(Runtime&) {
  return std::make_unique<TransportClient>();
}

std::unique_ptr<HttpClient> make_http_client(Runtime& runtime, HttpOptions options) {
  return std::make_unique<BlockingPoolClient>(runtime, std::move(options));
}

Result<std::string> response_text(HttpResponse response) {
  if (!text::is_valid_utf8(response.body)) return make_error("the response body is not valid UTF-8");
  return std::move(response.body);
}

}  // namespace durvo::os
