#pragma once
// HTTP(S) GET for the program's few outside requests (the update manifest). The whole request,
// from connecting to the last byte of the body, ends within one time limit; redirects are not
// followed (a 3xx comes back as it is). Linux: libcurl; Windows: WinHTTP.

#include <chrono>
#include <memory>
#include <string>

#include "core/errors.h"
#include "core/runtime.h"

namespace durvo::os {

struct HttpResponse {
  int status = 0;
  std::string body;  // the raw bytes, as received
};

struct HttpOptions {
  std::chrono::milliseconds whole_request_timeout{30000};
  std::string user_agent;  // empty: no User-Agent of the program's own
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Any status counts as a response. Error: the URL is not http(s), or the request could not be
  // sent or its response not fully received within the time limit (the HTTP library's text).
  // The transfer blocks a thread of the runtime's blocking pool, not a task thread; a task
  // aborted while waiting leaves the transfer to end on its own, within the time limit.
  virtual Task<Result<HttpResponse>> get(std::string url) = 0;
};

// Each request sets up its own connection, so one client may serve several tasks at once. The
// runtime must outlive every request.
std::unique_ptr<HttpClient> make_http_client(Runtime& runtime, HttpOptions options);

// The transfer itself, blocking the calling thread; for code already on a blocking thread.
Result<HttpResponse> http_get_blocking(const std::string& url, const HttpOptions& options);

// The whole body as text; error "the response body is not valid UTF-8".
Result<std::string> response_text(HttpResponse response);

}  // namespace durvo::os
