// A stand-in for the WebView2 runtime's browser library (EmbeddedBrowserWebView.dll) for the
// Windows tests: it implements the interfaces the shell calls, records every call in a log and
// lets the test play the page (requests, messages, navigations) through its own exports. Every
// completion handler is called before the call that started it returns.

#include "shell/win32/com_object.h"
#include "shell/win32/webview2.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace durvo::webview2;

std::mutex g_mu;
// Each entry is one line ending in a newline, appended only through log(), so durvo_stand_in_log
// always hands back whole lines.
std::string g_log;
// Only durvo_stand_in_reset sets this. Mode 3 is cleared by the first controller creation it
// fails, so the shell's next attempt succeeds.
int g_failure = 0;  // 1: the environment fails; 2: the controller fails; 3: it fails once

// A null pointer becomes the text "(null)" so the log still shows that an argument was missing. n
// counts the terminator: L"ab" gives n = 3 and a 2-byte string. An empty string or a failed
// conversion (n <= 1) gives an empty string.
std::string utf8(LPCWSTR w) {
  if (!w) return "(null)";
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// The lock keeps appends from racing with durvo_stand_in_reset clearing the text and
// durvo_stand_in_log copying it.
void log(const std::string& line) {
  std::lock_guard lock(g_mu);
  g_log += line;
  g_log += '\n';
}

// Strings returned through COM out-parameters are allocated with CoTaskMemAlloc because the caller
// frees them with CoTaskMemFree. The copy includes the terminating zero, so s.size() + 1
// characters are allocated and copied.
LPWSTR co_string(const std::wstring& s) {
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
  if (out) std::copy(s.c_str(), s.c_str() + s.size() + 1, out);
  return out;
}

template <class I>
using Object = durvo::shell::win32::ComObject<I>;

// Because of override, each name passed here must match a parameterless virtual in the
// durvo::webview2 declarations. Every such method answers E_NOTIMPL.
#define NOT_USED(name) \
  HRESULT STDMETHODCALLTYPE name() override { return E_NOTIMPL; }

// Only setters are implemented, and each one only logs. get_Settings builds a new instance per
// call, so nothing set here can be read back. Tests check the "setting" lines instead.
class Settings final : public Object<ICoreWebView2Settings3> {
  bool answers(REFIID riid) const override {
    return IsEqualIID(riid, ICoreWebView2Settings::iid) || IsEqualIID(riid, ICoreWebView2Settings2::iid) ||
           IsEqualIID(riid, ICoreWebView2Settings3::iid);
  }
  // Any nonzero BOOL logs as 1. For example, put_IsScriptEnabled(TRUE) adds the line "setting
  // IsScriptEnabled=1".
  static HRESULT set(const char* name, BOOL on) {
    log(std::string("setting ") + name + "=" + (on ? "1" : "0"));
    return S_OK;
  }
  NOT_USED(get_IsScriptEnabled)
  HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL on) override { return set("IsScriptEnabled", on); }
  NOT_USED(get_IsWebMessageEnabled)
  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL on) override { return set("IsWebMessageEnabled", on); }
  NOT_USED(get_AreDefaultScriptDialogsEnabled)
  NOT_USED(put_AreDefaultScriptDialogsEnabled)
  NOT_USED(get_IsStatusBarEnabled)
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL on) override { return set("IsStatusBarEnabled", on); }
  NOT_USED(get_AreDevToolsEnabled)
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL on) override { return set("AreDevToolsEnabled", on); }
  NOT_USED(get_AreDefaultContextMenusEnabled)
  HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL on) override {
    return set("AreDefaultContextMenusEnabled", on);
  }
  NOT_USED(get_AreHostObjectsAllowed)
  HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL on) override { return set("AreHostObjectsAllowed", on); }
  NOT_USED(get_IsZoomControlEnabled)
  HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL on) override { return set("IsZoomControlEnabled", on); }
  NOT_USED(get_IsBuiltInErrorPageEnabled)
  NOT_USED(put_IsBuiltInErrorPageEnabled)
  NOT_USED(get_UserAgent)
  NOT_USED(put_UserAgent)
  NOT_USED(get_AreBrowserAcceleratorKeysEnabled)
  HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL on) override {
    return set("AreBrowserAcceleratorKeysEnabled", on);
  }
};

// Filled only by Environment::CreateWebResourceResponse. The fields are public so
// durvo_stand_in_request can read what a handler answered after the handlers return.
class Response final : public Object<ICoreWebView2WebResourceResponse> {
 public:
  int status = 0;
  std::string headers;
  std::string body;
};

// Carries only the URI the test passed in. get_Method reports "GET" for every request.
class Request final : public Object<ICoreWebView2WebResourceRequest> {
 public:
  explicit Request(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = co_string(uri_);
    return S_OK;
  }
  NOT_USED(put_Uri)
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override {
    *method = co_string(L"GET");
    return S_OK;
  }

 private:
  std::wstring uri_;
};

// Owns the request from construction and holds one reference to whatever response a handler set.
// The destructor releases both when the exporting function drops its reference.
class ResourceArgs final : public Object<ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  explicit ResourceArgs(std::wstring uri) : request_(new Request(std::move(uri))) {}
  ~ResourceArgs() override {
    request_->Release();
    if (response) response->Release();
  }
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
    request_->AddRef();
    *request = request_;
    return S_OK;
  }
  NOT_USED(get_Response)
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* r) override {
    // AddRef runs before the old response is released, so setting the same response twice never
    // frees it in between. A null argument just clears the response.
    if (r) r->AddRef();
    if (response) response->Release();
    // The cast requires a response made by Environment::CreateWebResourceResponse, since
    // durvo_stand_in_request reads the Response fields directly.
    response = static_cast<Response*>(r);
    return S_OK;
  }
  Response* response = nullptr;

 private:
  Request* request_;
};

class MessageArgs final : public Object<ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  // A message posted as a JSON value other than a string has no string form.
  MessageArgs(std::wstring source, std::wstring text, bool is_string)
      : source_(std::move(source)), text_(std::move(text)), is_string_(is_string) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override {
    *source = co_string(source_);
    return S_OK;
  }
  NOT_USED(get_WebMessageAsJson)
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* message) override {
    // Mirrors the runtime for non-string JSON: the out-pointer is set to null and E_INVALIDARG is
    // returned, so the shell must check the result before using the text.
    if (!is_string_) {
      *message = nullptr;
      return E_INVALIDARG;
    }
    *message = co_string(text_);
    return S_OK;
  }

 private:
  std::wstring source_, text_;
  bool is_string_;
};

// Only the state a handler sets is kept. durvo_stand_in_permission returns it as an int after
// every handler has run.
class PermissionArgs final : public Object<ICoreWebView2PermissionRequestedEventArgs> {
 public:
  NOT_USED(get_Uri)
  NOT_USED(get_PermissionKind)
  NOT_USED(get_IsUserInitiated)
  NOT_USED(get_State)
  HRESULT STDMETHODCALLTYPE put_State(PermissionState s) override {
    state = s;
    return S_OK;
  }
  NOT_USED(GetDeferral)
  PermissionState state = kPermissionDefault;  // default: the runtime would ask the user
};

class ProcessFailedArgs final : public Object<ICoreWebView2ProcessFailedEventArgs> {
 public:
  explicit ProcessFailedArgs(ProcessFailedKind kind) : kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(ProcessFailedKind* kind) override {
    *kind = kind_;
    return S_OK;
  }

 private:
  ProcessFailedKind kind_;
};

class DownloadArgs final : public Object<ICoreWebView2DownloadStartingEventArgs> {
 public:
  NOT_USED(get_DownloadOperation)
  NOT_USED(get_Cancel)
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL c) override {
    // Any nonzero BOOL counts as cancelled. With several handlers, the last put_Cancel decides.
    cancelled = c != FALSE;
    return S_OK;
  }
  NOT_USED(get_ResultFilePath)
  NOT_USED(put_ResultFilePath)
  NOT_USED(get_Handled)
  NOT_USED(put_Handled)
  NOT_USED(GetDeferral)
  bool cancelled = false;
};

// Used for both top-level and frame navigations. The last handler that calls put_Cancel decides
// whether durvo_stand_in_navigate treats the navigation as going ahead.
class NavigationArgs final : public Object<ICoreWebView2NavigationStartingEventArgs> {
 public:
  explicit NavigationArgs(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = co_string(uri_);
    return S_OK;
  }
  NOT_USED(get_IsUserInitiated)
  NOT_USED(get_IsRedirected)
  NOT_USED(get_RequestHeaders)
  NOT_USED(get_Cancel)
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    cancelled = cancel != FALSE;
    return S_OK;
  }
  bool cancelled = false;

 private:
  std::wstring uri_;
};

// Implements nothing of its own. It exists so ContentLoading handlers receive a valid argument
// object.
class ContentArgs final : public Object<ICoreWebView2ContentLoadingEventArgs> {
  NOT_USED(get_IsErrorPage)
  NOT_USED(get_NavigationId)
};

class NewWindowArgs final : public Object<ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  explicit NewWindowArgs(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = co_string(uri_);
    return S_OK;
  }
  NOT_USED(put_NewWindow)
  NOT_USED(get_NewWindow)
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
    // this-> is needed because the parameter has the same name as the field.
    this->handled = handled != FALSE;
    return S_OK;
  }
  bool handled = false;

 private:
  std::wstring uri_;
};

// Holds one reference to each registered handler until clear(). The remove_ methods are not
// implemented, so handlers are never removed one at a time.
template <class H>
struct Handlers {
  std::vector<H*> list;
  HRESULT add(H* h, EventRegistrationToken* token) {
    if (!h) return E_INVALIDARG;
    h->AddRef();
    list.push_back(h);
    // Tokens count from 1 in registration order: the second handler added to a list gets token 2.
    // After clear() the count starts again at 1.
    if (token) token->value = static_cast<std::int64_t>(list.size());
    return S_OK;
  }
  // Releases every reference and empties the list, so a second call does nothing.
  void clear() {
    for (H* h : list) h->Release();
    list.clear();
  }
};

// Answers the ids of ICoreWebView2 through ICoreWebView2_4, all served by this one object.
class WebView final : public Object<ICoreWebView2_4> {
  bool answers(REFIID riid) const override {
    return IsEqualIID(riid, ICoreWebView2::iid) || IsEqualIID(riid, ICoreWebView2_2::iid) ||
           IsEqualIID(riid, ICoreWebView2_3::iid) || IsEqualIID(riid, ICoreWebView2_4::iid);
  }

 public:
  ~WebView() override { drop_handlers(); }
  // Called by Controller::Close and by the destructor. Afterwards the exported functions find
  // empty lists and invoke no handler.
  void drop_handlers() {
    permissions.clear();
    failures.clear();
    downloads.clear();
    navigation.clear();
    frame_navigation.clear();
    content.clear();
    messages.clear();
    new_windows.clear();
    resources.clear();
  }

  // Returns a fresh Settings on each call. Only its logged puts are observable.
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override {
    *settings = new Settings();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override {
    *uri = co_string(source);
    return S_OK;
  }
  // Logs the navigation and updates the reported source, but raises no event. Tests play events
  // through durvo_stand_in_navigate.
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    log("navigate " + utf8(uri));
    source = uri;
    return S_OK;
  }
  NOT_USED(NavigateToString)
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                   EventRegistrationToken* t) override {
    log("handler NavigationStarting");
    return navigation.add(h, t);
  }
  NOT_USED(remove_NavigationStarting)
  HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2ContentLoadingEventHandler* h,
                                               EventRegistrationToken* t) override {
    log("handler ContentLoading");
    return content.add(h, t);
  }
  NOT_USED(remove_ContentLoading)
  NOT_USED(add_SourceChanged)
  NOT_USED(remove_SourceChanged)
  NOT_USED(add_HistoryChanged)
  NOT_USED(remove_HistoryChanged)
  NOT_USED(add_NavigationCompleted)
  NOT_USED(remove_NavigationCompleted)
  HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                        EventRegistrationToken* t) override {
    log("handler FrameNavigationStarting");
    return frame_navigation.add(h, t);
  }
  NOT_USED(remove_FrameNavigationStarting)
  NOT_USED(add_FrameNavigationCompleted)
  NOT_USED(remove_FrameNavigationCompleted)
  NOT_USED(add_ScriptDialogOpening)
  NOT_USED(remove_ScriptDialogOpening)
  HRESULT STDMETHODCALLTYPE add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler* h,
                                                    EventRegistrationToken* t) override {
    log("handler PermissionRequested");
    return permissions.add(h, t);
  }
  NOT_USED(remove_PermissionRequested)
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* h,
                                              EventRegistrationToken* t) override {
    log("handler ProcessFailed");
    return failures.add(h, t);
  }
  NOT_USED(remove_ProcessFailed)
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) override {
    // Only the size in UTF-8 bytes and the presence of window.__DURVO__ are logged, which keeps
    // the log short. For example, a 120-byte script that contains it logs "script added (120
    // bytes, defines window.__DURVO__)".
    std::string text = utf8(script);
    log("script added (" + std::to_string(text.size()) + " bytes" +
        (text.find("window.__DURVO__") != std::string::npos ? ", defines window.__DURVO__" : "") + ")");
    // The completion runs before this call returns, with the id "1" for every script.
    if (done) done->Invoke(S_OK, L"1");
    return S_OK;
  }
  NOT_USED(RemoveScriptToExecuteOnDocumentCreated)
  NOT_USED(ExecuteScript)
  NOT_USED(CapturePreview)
  NOT_USED(Reload)
  NOT_USED(PostWebMessageAsJson)
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR message) override {
    // The message is logged and nothing else happens. Tests read the "post" line to see what the
    // shell sent.
    log("post " + utf8(message));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                   EventRegistrationToken* t) override {
    log("handler WebMessageReceived");
    return messages.add(h, t);
  }
  NOT_USED(remove_WebMessageReceived)
  NOT_USED(CallDevToolsProtocolMethod)
  NOT_USED(get_BrowserProcessId)
  NOT_USED(get_CanGoBack)
  NOT_USED(get_CanGoForward)
  NOT_USED(GoBack)
  NOT_USED(GoForward)
  NOT_USED(GetDevToolsProtocolEventReceiver)
  NOT_USED(Stop)
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h,
                                                   EventRegistrationToken* t) override {
    log("handler NewWindowRequested");
    return new_windows.add(h, t);
  }
  NOT_USED(remove_NewWindowRequested)
  NOT_USED(add_DocumentTitleChanged)
  NOT_USED(remove_DocumentTitleChanged)
  NOT_USED(get_DocumentTitle)
  NOT_USED(AddHostObjectToScript)
  NOT_USED(RemoveHostObjectFromScript)
  NOT_USED(OpenDevToolsWindow)
  NOT_USED(add_ContainsFullScreenElementChanged)
  NOT_USED(remove_ContainsFullScreenElementChanged)
  NOT_USED(get_ContainsFullScreenElement)
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* h,
                                                     EventRegistrationToken* t) override {
    log("handler WebResourceRequested");
    return resources.add(h, t);
  }
  NOT_USED(remove_WebResourceRequested)
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, WebResourceContext context) override {
    // The context is logged as its integer value. Filters are only recorded:
    // durvo_stand_in_request invokes every resource handler whatever the URI.
    log("filter " + utf8(uri) + " " + std::to_string(static_cast<int>(context)));
    return S_OK;
  }
  NOT_USED(RemoveWebResourceRequestedFilter)
  NOT_USED(add_WindowCloseRequested)
  NOT_USED(remove_WindowCloseRequested)
  NOT_USED(add_WebResourceResponseReceived)
  NOT_USED(remove_WebResourceResponseReceived)
  NOT_USED(NavigateWithWebResourceRequest)
  NOT_USED(add_DOMContentLoaded)
  NOT_USED(remove_DOMContentLoaded)
  NOT_USED(get_CookieManager)
  NOT_USED(get_Environment)
  NOT_USED(TrySuspend)
  NOT_USED(Resume)
  NOT_USED(get_IsSuspended)
  NOT_USED(SetVirtualHostNameToFolderMapping)
  NOT_USED(ClearVirtualHostNameToFolderMapping)
  NOT_USED(add_FrameCreated)
  NOT_USED(remove_FrameCreated)
  HRESULT STDMETHODCALLTYPE add_DownloadStarting(ICoreWebView2DownloadStartingEventHandler* h,
                                                 EventRegistrationToken* t) override {
    log("handler DownloadStarting");
    return downloads.add(h, t);
  }
  NOT_USED(remove_DownloadStarting)

  std::wstring source = L"about:blank";
  // Both lists hold the same handler type. durvo_stand_in_navigate chooses between them by its
  // frame flag.
  Handlers<ICoreWebView2NavigationStartingEventHandler> navigation, frame_navigation;
  Handlers<ICoreWebView2ContentLoadingEventHandler> content;
  Handlers<ICoreWebView2WebMessageReceivedEventHandler> messages;
  Handlers<ICoreWebView2NewWindowRequestedEventHandler> new_windows;
  Handlers<ICoreWebView2WebResourceRequestedEventHandler> resources;
  Handlers<ICoreWebView2PermissionRequestedEventHandler> permissions;
  Handlers<ICoreWebView2ProcessFailedEventHandler> failures;
  Handlers<ICoreWebView2DownloadStartingEventHandler> downloads;
};

// Holds its own reference, separate from the controller's. A new Controller replaces it, and every
// test export returns -1 or does nothing while it is null.
WebView* g_webview = nullptr;  // the one view made (tests make one window at a time)

class Controller final : public Object<ICoreWebView2Controller> {
 public:
  explicit Controller(HWND parent) {
    // The real runtime hosts its view in a child window of the parent, which drops land on.
    child_ = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, parent, nullptr, nullptr, nullptr);
    // The view gets two references: view_ keeps one for the controller, and g_webview keeps the
    // other. Any view from an earlier controller is released first.
    view_ = new WebView();
    if (g_webview) g_webview->Release();
    g_webview = view_;
    view_->AddRef();
  }
  // Releases only the controller's reference. The view stays reachable through g_webview until the
  // next Controller replaces it.
  ~Controller() override { view_->Release(); }

  NOT_USED(get_IsVisible)
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
    log(std::string("visible ") + (visible ? "1" : "0"));
    return S_OK;
  }
  NOT_USED(get_Bounds)
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT r) override {
    // The RECT is turned into a position and size: {10, 20, 110, 220} moves the child to (10, 20)
    // with a size of 100 by 200. FALSE skips the repaint.
    if (child_) MoveWindow(child_, r.left, r.top, r.right - r.left, r.bottom - r.top, FALSE);
    return S_OK;
  }
  NOT_USED(get_ZoomFactor)
  NOT_USED(put_ZoomFactor)
  NOT_USED(add_ZoomFactorChanged)
  NOT_USED(remove_ZoomFactorChanged)
  NOT_USED(SetBoundsAndZoomFactor)
  HRESULT STDMETHODCALLTYPE MoveFocus(MoveFocusReason reason) override {
    log("focus " + std::to_string(static_cast<int>(reason)));
    return S_OK;
  }
  NOT_USED(add_MoveFocusRequested)
  NOT_USED(remove_MoveFocusRequested)
  NOT_USED(add_GotFocus)
  NOT_USED(remove_GotFocus)
  NOT_USED(add_LostFocus)
  NOT_USED(remove_LostFocus)
  NOT_USED(add_AcceleratorKeyPressed)
  NOT_USED(remove_AcceleratorKeyPressed)
  NOT_USED(get_ParentWindow)
  NOT_USED(put_ParentWindow)
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Close() override {
    log("close");
    view_->drop_handlers();  // as the runtime does: no event after Close
    if (child_) DestroyWindow(child_);
    // Nulling the handle makes a second Close skip DestroyWindow. It still logs "close" and drops
    // the already empty handler lists.
    child_ = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** webview) override {
    // The reference added here belongs to the caller, who releases it.
    view_->AddRef();
    *webview = view_;
    return S_OK;
  }

 private:
  HWND child_ = nullptr;
  WebView* view_;
};

class Environment final : public Object<ICoreWebView2Environment> {
 public:
  // Every outcome reaches the completion handler before this call returns. The HRESULT returned is
  // the handler's own, not one chosen here.
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) override {
    log(std::string("controller ") + (IsWindow(parent) ? "in a window" : "without a window"));
    // Modes 2 and 3 both report E_ABORT with no controller. Mode 3 resets itself first, so only
    // one attempt fails.
    if (g_failure == 2 || g_failure == 3) {
      if (g_failure == 3) g_failure = 0;
      return done->Invoke(E_ABORT, nullptr);
    }
    auto* controller = new Controller(parent);
    HRESULT hr = done->Invoke(S_OK, controller);
    // Gives up this function's reference after the handler ran. The controller lives on only
    // through references the handler took.
    controller->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                      ICoreWebView2WebResourceResponse** out) override {
    // The reason text is ignored. Null headers become "(null)" through utf8.
    auto* r = new Response();
    r->status = status;
    r->headers = utf8(headers);
    (void)reason;
    // The stream is read in 4096-byte chunks until Read fails or reports 0 bytes. A 10000-byte
    // body arrives as 4096, 4096 and 1808 bytes. A null stream leaves the body empty.
    if (content) {
      char buffer[4096];
      ULONG got = 0;
      while (SUCCEEDED(content->Read(buffer, sizeof buffer, &got)) && got > 0) r->body.append(buffer, got);
    }
    *out = r;
    return S_OK;
  }
};

// These keep the header block and body alive after the request's arguments are released. The
// pointers that durvo_stand_in_request returns stay valid until its next call.
std::string g_last_headers;
std::string g_last_body;

}  // namespace

extern "C" {

__declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool join_running, int runtime_kind, LPCWSTR user_data_folder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  // join is logged as 0 or 1. For options, only whether the pointer is present is logged.
  log("environment join=" + std::to_string(join_running) + " kind=" + std::to_string(runtime_kind) +
      " options=" + (options ? "yes" : "none") + " data=" + utf8(user_data_folder));
  // The call is logged even when there is no completion handler to report to.
  if (!done) return E_POINTER;
  // Mode 1 fails every environment creation with a Win32 file-not-found HRESULT and no
  // environment.
  if (g_failure == 1) return done->Invoke(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), nullptr);
  auto* environment = new Environment();
  HRESULT hr = done->Invoke(S_OK, environment);
  environment->Release();
  return hr;
}

// ---- the tests' side ----

__declspec(dllexport) void durvo_stand_in_reset(int failure) {
  // Clears the log and sets the failure mode, but leaves g_webview and its handlers in place.
  std::lock_guard lock(g_mu);
  g_log.clear();
  g_failure = failure;
}

// The calls so far, one line each. Valid until the next call of any export.
__declspec(dllexport) const char* durvo_stand_in_log() {
  // The static copy keeps the returned pointer valid after the lock is released. The next call
  // overwrites it.
  static std::string copy;
  std::lock_guard lock(g_mu);
  copy = g_log;
  return copy.c_str();
}

// A request of the page: the status answered (0: none), its header block and its body.
__declspec(dllexport) int durvo_stand_in_request(LPCWSTR uri, const char** headers, const char** body,
                                                 size_t* body_size) {
  // -1 means no view exists yet, distinct from 0, which means no handler answered.
  if (!g_webview) return -1;
  auto* args = new ResourceArgs(uri);
  // Every resource handler sees the same arguments in registration order, so a later put_Response
  // replaces an earlier one.
  for (auto* h : g_webview->resources.list) h->Invoke(g_webview, args);
  int status = 0;
  g_last_headers.clear();
  g_last_body.clear();
  // The fields are copied before Release, because releasing the arguments also releases the
  // response.
  if (args->response) {
    status = args->response->status;
    g_last_headers = args->response->headers;
    g_last_body = args->response->body;
  }
  // Headers are returned as a zero-terminated string. The body is returned with an explicit size
  // because it may contain zero bytes.
  args->Release();
  *headers = g_last_headers.c_str();
  *body = g_last_body.data();
  *body_size = g_last_body.size();
  return status;
}

// A message from the page's script, from the document at `source`; is_string 0: posted as another
// JSON value (an object, say), which has no string form.
__declspec(dllexport) void durvo_stand_in_message(LPCWSTR source, LPCWSTR text, int is_string) {
  if (!g_webview) return;
  auto* args = new MessageArgs(source, text, is_string != 0);
  for (auto* h : g_webview->messages.list) h->Invoke(g_webview, args);
  args->Release();
}

// A navigation of the page (frame: of a frame in it); 1 when it was cancelled. One that goes ahead
// becomes the new document.
__declspec(dllexport) int durvo_stand_in_navigate(LPCWSTR uri, int frame) {
  if (!g_webview) return -1;
  auto* args = new NavigationArgs(uri);
  // The frame flag picks the frame list or the top-level list. Both lists receive the same
  // NavigationArgs type.
  for (auto* h : (frame ? g_webview->frame_navigation : g_webview->navigation).list) h->Invoke(g_webview, args);
  const bool cancelled = args->cancelled;
  args->Release();
  // Only a top-level navigation that no handler cancelled changes the source and raises
  // ContentLoading. Frame navigations never change the source.
  if (!cancelled && !frame) {
    g_webview->source = uri;
    auto* content = new ContentArgs();
    for (auto* h : g_webview->content.list) h->Invoke(g_webview, content);
    content->Release();
  }
  return cancelled ? 1 : 0;
}

// window.open from the page; 1 when the shell handled it (so no window opens).
__declspec(dllexport) int durvo_stand_in_new_window(LPCWSTR uri) {
  if (!g_webview) return -1;
  auto* args = new NewWindowArgs(uri);
  for (auto* h : g_webview->new_windows.list) h->Invoke(g_webview, args);
  const bool handled = args->handled;
  args->Release();
  return handled ? 1 : 0;
}

// A script asks for a permission: the state the shell gave it (0: the runtime would prompt).
__declspec(dllexport) int durvo_stand_in_permission() {
  if (!g_webview) return -1;
  auto* args = new PermissionArgs();
  for (auto* h : g_webview->permissions.list) h->Invoke(g_webview, args);
  // The state is read before Release frees the arguments. With no handler it stays
  // kPermissionDefault.
  const int state = args->state;
  args->Release();
  return state;
}

// A download starts: 1 when it was cancelled.
__declspec(dllexport) int durvo_stand_in_download() {
  if (!g_webview) return -1;
  auto* args = new DownloadArgs();
  for (auto* h : g_webview->downloads.list) h->Invoke(g_webview, args);
  const bool cancelled = args->cancelled;
  args->Release();
  return cancelled ? 1 : 0;
}

// The browser (kind 0) or the page's (1) process is gone.
__declspec(dllexport) void durvo_stand_in_process_failed(int kind) {
  if (!g_webview) return;
  log("process failed " + std::to_string(kind));
  WebView* view = g_webview;
  view->AddRef();  // a handler may close the controller
  auto* args = new ProcessFailedArgs(static_cast<ProcessFailedKind>(kind));
  // The list is copied because a handler that closes the controller empties view->failures.list,
  // which would invalidate a loop over it.
  auto list = view->failures.list;
  // Each handler is kept alive by its own reference until its Invoke returns, even if Close
  // released the view's reference meanwhile.
  for (auto* h : list) h->AddRef();
  for (auto* h : list) {
    h->Invoke(view, args);
    h->Release();
  }
  args->Release();
  view->Release();
}

}  // extern "C"
