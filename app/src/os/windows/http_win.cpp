// HTTP on Windows through WinHTTP in its synchronous mode, on the caller's (blocking) thread.
// WinHTTP limits each step, not the whole request, so every step gets only the time that is
// left of the request's limit, and the deadline is checked between steps.

#include <windows.h>
#include <winhttp.h>

#include <vector>

#include "os/errors.h"
#include "os/http.h"
#include "os/windows/wide.h"

namespace durvo::os {

namespace {

using Clock = std::chrono::steady_clock;

class Handle {
 public:
  explicit Handle(HINTERNET h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h_) WinHttpCloseHandle(h_);
  }
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HINTERNET h_;
};

// Texts for the common WinHTTP codes where winhttp.dll has no message table (Wine).
const char* known_winhttp_text(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "The operation timed out";
    case ERROR_WINHTTP_INTERNAL_ERROR: return "An internal error occurred in the HTTP client";
    case ERROR_WINHTTP_INVALID_URL: return "The URL is invalid";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "The URL does not use a recognized protocol";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "The server name or address could not be resolved";
    case ERROR_WINHTTP_OPERATION_CANCELLED: return "The operation has been canceled";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "A connection with the server could not be established";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "The connection with the server was terminated abnormally";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "The server returned an invalid or unrecognized response";
    case ERROR_WINHTTP_SECURE_FAILURE: return "A security error occurred";
    default: return nullptr;
  }
}

// WinHTTP's own codes (12000 and up) have their messages in winhttp.dll, not in the system's table.
Error winhttp_error(DWORD code) {
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    const std::string suffix = " (os error " + std::to_string(code) + ")";
    wchar_t buf[512];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                             GetModuleHandleW(L"winhttp.dll"), code, 0, buf, 512, nullptr);
    std::wstring_view w(buf, n);
    while (!w.empty() && (w.back() == L' ' || w.back() == L'\r' || w.back() == L'\n')) w.remove_suffix(1);
    if (!w.empty()) return Error{narrow(w) + suffix, static_cast<int>(code)};
    if (const char* known = known_winhttp_text(code)) return Error{known + suffix, static_cast<int>(code)};
  }
  return os_error(static_cast<int>(code));
}

Error last_error() { return winhttp_error(GetLastError()); }

class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit) : end_(Clock::now() + limit) {}
  // What is left, at least 1 ms: WinHTTP reads 0 as "no limit" for some of its timeouts.
  int left_ms() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now()).count();
    if (left < 1) return 1;
    if (left > 0x7fffffff) return 0x7fffffff;
    return static_cast<int>(left);
  }
  bool passed() const { return Clock::now() >= end_; }

 private:
  Clock::time_point end_;
};

bool limit_steps(HINTERNET request, const Deadline& deadline) {
  int ms = deadline.left_ms();
  if (!WinHttpSetTimeouts(request, ms, ms, ms, ms)) return false;
  DWORD head = static_cast<DWORD>(ms);
  // Waiting for the response head has a limit of its own (90 s by default); older systems lack it.
  WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &head, sizeof head);
  return true;
}

Error timed_out() { return winhttp_error(ERROR_WINHTTP_TIMEOUT); }

}  // namespace

Result<HttpResponse> http_get_blocking(const std::string& url, const HttpOptions& options) {
  const Deadline deadline(options.whole_request_timeout);

  std::wstring wide_url = widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide_url.c_str(), static_cast<DWORD>(wide_url.size()), 0, &parts)) return last_error();
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
    return make_error("only http and https URLs can be fetched");
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);  // the query; WinHTTP drops a fragment
  if (path.empty()) path = L"/";

  // No agent name: no User-Agent header of our own.
  std::wstring agent = widen(options.user_agent);
  const wchar_t* agent_name = agent.empty() ? nullptr : agent.c_str();
  // The system's proxy settings, detected where the system can (Windows 8.1 and later).
  HINTERNET s = WinHttpOpen(agent_name, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, 0);
  if (!s)
    s = WinHttpOpen(agent_name, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  Handle session(s);
  if (!session) return last_error();
  DWORD protocols = WINHTTP_PROTOCOL_FLAG_HTTP2;
  // HTTP/2 where the system has it; without it the request goes out as HTTP/1.1.
  WinHttpSetOption(session.get(), WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &protocols, sizeof protocols);

  int ms = deadline.left_ms();
  if (!WinHttpSetTimeouts(session.get(), ms, ms, ms, ms)) return last_error();
  Handle connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (!connection) return last_error();
  const DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
  Handle request(WinHttpOpenRequest(connection.get(), L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                    WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
  if (!request) return last_error();
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy)) return last_error();

  if (!limit_steps(request.get(), deadline)) return last_error();
  if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
    return last_error();
  if (deadline.passed()) return timed_out();
  if (!limit_steps(request.get(), deadline)) return last_error();
  if (!WinHttpReceiveResponse(request.get(), nullptr)) return last_error();

  HttpResponse response;
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
    return last_error();
  response.status = static_cast<int>(status);

  std::vector<char> buf(65536);
  for (;;) {
    if (deadline.passed()) return timed_out();
    if (!limit_steps(request.get(), deadline)) return last_error();
    DWORD got = 0;
    if (!WinHttpReadData(request.get(), buf.data(), static_cast<DWORD>(buf.size()), &got)) return last_error();
    if (got == 0) break;
    response.body.append(buf.data(), got);
  }
  return response;
}

}  // namespace durvo::os
