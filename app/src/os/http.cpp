#include "os/http.h"

#include <utility>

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

}  // namespace

std::unique_ptr<HttpClient> make_http_client(Runtime& runtime, HttpOptions options) {
  return std::make_unique<BlockingPoolClient>(runtime, std::move(options));
}

Result<std::string> response_text(HttpResponse response) {
  if (!text::is_valid_utf8(response.body)) return make_error("the response body is not valid UTF-8");
  return std::move(response.body);
}

}  // namespace durvo::os
