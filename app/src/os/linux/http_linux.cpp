// HTTP on Linux through libcurl: one easy handle per request, so concurrent requests share nothing.

#include <curl/curl.h>

#include <mutex>

#include "os/http.h"

namespace durvo::os {

namespace {

struct EasyHandle {
  CURL* h = curl_easy_init();
  EasyHandle() = default;
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;
  ~EasyHandle() {
    if (h) curl_easy_cleanup(h);
  }
};

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

// libcurl's text for the code, then the detail of this transfer when it adds something.
Error curl_error(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  if (detail && *detail) {
    std::string d = detail;
    while (!d.empty() && (d.back() == '\n' || d.back() == '\r')) d.pop_back();
    if (!d.empty() && d != text) text += ": " + d;
  }
  return make_error(std::move(text));
}

bool supports_http2() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return info && (info->features & CURL_VERSION_HTTP2) != 0;
}

}  // namespace

Result<HttpResponse> http_get_blocking(const std::string& url, const HttpOptions& options) {
  global_init_once();
  EasyHandle easy;
  if (!easy.h) return make_error("the HTTP client could not be created");
  CURL* h = easy.h;

  char detail[CURL_ERROR_SIZE] = {};
  HttpResponse response;
  long timeout_ms = static_cast<long>(options.whole_request_timeout.count());
  if (timeout_ms < 1) timeout_ms = 1;  // 0 would mean no limit at all

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
  };
  set(CURLOPT_ERRORBUFFER, detail);
  set(CURLOPT_URL, url.c_str());
#if LIBCURL_VERSION_NUM >= 0x075500
  set(CURLOPT_PROTOCOLS_STR, "http,https");
#else
  set(CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);  // worker threads must not get SIGALRM from name look-ups
  set(CURLOPT_TIMEOUT_MS, timeout_ms);
  set(CURLOPT_WRITEFUNCTION, &append_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&response.body));
  if (!options.user_agent.empty()) set(CURLOPT_USERAGENT, options.user_agent.c_str());
  if (supports_http2()) set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  if (rc != CURLE_OK) return curl_error(rc, detail);

  rc = curl_easy_perform(h);
  if (rc != CURLE_OK) return curl_error(rc, detail);

  long status = 0;
  rc = curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) return curl_error(rc, detail);
  response.status = static_cast<int>(status);
  return response;
}

}  // namespace durvo::os
