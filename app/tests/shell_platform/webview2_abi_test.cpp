// The WebView2 declarations the shell and the stand-in runtime are built from, checked against the
// published reference written out here by hand: WebView2 SDK 1.0.864.35 (WebView2.h as MIDL
// emits it from webview2.idl), and SDK 1.0.902.49 for ICoreWebView2_2 to ICoreWebView2_4 and the
// download interfaces. Each interface is listed with its IID, its base and all of its methods in
// vtable order, so a method's slot is counted here from the list; the slot a declaration really
// has is read from the compiler's pointer to that member function. Nothing below is derived from
// webview2.h's own declarations, so a mistake there does not repeat itself here.
#ifdef _WIN32

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "shell/win32/webview2.h"

namespace durvo::webview2 {
namespace {

struct Interface {
  const char* name;
  const char* iid;
  const char* base;
  std::vector<const char*> methods;
};

// Written out from the reference; not from webview2.h.
const std::vector<Interface>& reference() {
  static const std::vector<Interface> table = {
      {"IUnknown", "{00000000-0000-0000-C000-000000000046}", nullptr, {"QueryInterface", "AddRef", "Release"}},
      {"ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler", "{4E8A3389-C9D8-4BD2-B6B5-124FEE6CC14D}",
       "IUnknown", {"Invoke"}},
      {"ICoreWebView2CreateCoreWebView2ControllerCompletedHandler", "{6C4819F3-C9B7-4260-8127-C9F5BDE7F68C}",
       "IUnknown", {"Invoke"}},
      {"ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler", "{B99369F3-9B11-47B5-BC6F-8E7895FCEA17}",
       "IUnknown", {"Invoke"}},
      {"ICoreWebView2NavigationStartingEventHandler", "{9ADBE429-F36D-432B-9DDC-F8881FBD76E3}", "IUnknown", {"Invoke"}},
      {"ICoreWebView2ContentLoadingEventHandler", "{364471E7-F2BE-4910-BDBA-D72077D51C4B}", "IUnknown", {"Invoke"}},
      {"ICoreWebView2NewWindowRequestedEventHandler", "{D4C185FE-C81C-4989-97AF-2D3FA7AB5651}", "IUnknown", {"Invoke"}},
      {"ICoreWebView2WebMessageReceivedEventHandler", "{57213F19-00E6-49FA-8E07-898EA01ECBD2}", "IUnknown", {"Invoke"}},
      {"ICoreWebView2WebResourceRequestedEventHandler", "{AB00B74C-15F1-4646-80E8-E76341D25D71}", "IUnknown",
       {"Invoke"}},
      {"ICoreWebView2PermissionRequestedEventHandler", "{15E1C6A3-C72A-4DF3-91D7-D097FBEC6BFD}", "IUnknown",
       {"Invoke"}},
      {"ICoreWebView2ProcessFailedEventHandler", "{79E0AEA4-990B-42D9-AA1D-0FCC2E5BC7F1}", "IUnknown", {"Invoke"}},
      {"ICoreWebView2DownloadStartingEventHandler", "{EFEDC989-C396-41CA-83F7-07F845A55724}", "IUnknown", {"Invoke"}},
      {"ICoreWebView2Environment", "{B96D755E-0319-4E92-A296-23436F46A1FC}", "IUnknown",
       {"CreateCoreWebView2Controller", "CreateWebResourceResponse", "get_BrowserVersionString",
        "add_NewBrowserVersionAvailable", "remove_NewBrowserVersionAvailable"}},
      {"ICoreWebView2Controller", "{4D00C0D1-9434-4EB6-8078-8697A560334F}", "IUnknown",
       {"get_IsVisible", "put_IsVisible", "get_Bounds", "put_Bounds", "get_ZoomFactor", "put_ZoomFactor",
        "add_ZoomFactorChanged", "remove_ZoomFactorChanged", "SetBoundsAndZoomFactor", "MoveFocus",
        "add_MoveFocusRequested", "remove_MoveFocusRequested", "add_GotFocus", "remove_GotFocus", "add_LostFocus",
        "remove_LostFocus", "add_AcceleratorKeyPressed", "remove_AcceleratorKeyPressed", "get_ParentWindow",
        "put_ParentWindow", "NotifyParentWindowPositionChanged", "Close", "get_CoreWebView2"}},
      {"ICoreWebView2", "{76ECEACB-0462-4D94-AC83-423A6793775E}", "IUnknown",
       {"get_Settings", "get_Source", "Navigate", "NavigateToString", "add_NavigationStarting",
        "remove_NavigationStarting", "add_ContentLoading", "remove_ContentLoading", "add_SourceChanged",
        "remove_SourceChanged", "add_HistoryChanged", "remove_HistoryChanged", "add_NavigationCompleted",
        "remove_NavigationCompleted", "add_FrameNavigationStarting", "remove_FrameNavigationStarting",
        "add_FrameNavigationCompleted", "remove_FrameNavigationCompleted", "add_ScriptDialogOpening",
        "remove_ScriptDialogOpening", "add_PermissionRequested", "remove_PermissionRequested", "add_ProcessFailed",
        "remove_ProcessFailed", "AddScriptToExecuteOnDocumentCreated", "RemoveScriptToExecuteOnDocumentCreated",
        "ExecuteScript", "CapturePreview", "Reload", "PostWebMessageAsJson", "PostWebMessageAsString",
        "add_WebMessageReceived", "remove_WebMessageReceived", "CallDevToolsProtocolMethod", "get_BrowserProcessId",
        "get_CanGoBack", "get_CanGoForward", "GoBack", "GoForward", "GetDevToolsProtocolEventReceiver", "Stop",
        "add_NewWindowRequested", "remove_NewWindowRequested", "add_DocumentTitleChanged",
        "remove_DocumentTitleChanged", "get_DocumentTitle", "AddHostObjectToScript", "RemoveHostObjectFromScript",
        "OpenDevToolsWindow", "add_ContainsFullScreenElementChanged", "remove_ContainsFullScreenElementChanged",
        "get_ContainsFullScreenElement", "add_WebResourceRequested", "remove_WebResourceRequested",
        "AddWebResourceRequestedFilter", "RemoveWebResourceRequestedFilter", "add_WindowCloseRequested",
        "remove_WindowCloseRequested"}},
      {"ICoreWebView2_2", "{9E8F0CF8-E670-4B5E-B2BC-73E061E3184C}", "ICoreWebView2",
       {"add_WebResourceResponseReceived", "remove_WebResourceResponseReceived", "NavigateWithWebResourceRequest",
        "add_DOMContentLoaded", "remove_DOMContentLoaded", "get_CookieManager", "get_Environment"}},
      {"ICoreWebView2_3", "{A0D6DF20-3B92-416D-AA0C-437A9C727857}", "ICoreWebView2_2",
       {"TrySuspend", "Resume", "get_IsSuspended", "SetVirtualHostNameToFolderMapping",
        "ClearVirtualHostNameToFolderMapping"}},
      {"ICoreWebView2_4", "{20D02D59-6DF2-42DC-BD06-F98A694B1302}", "ICoreWebView2_3",
       {"add_FrameCreated", "remove_FrameCreated", "add_DownloadStarting", "remove_DownloadStarting"}},
      {"ICoreWebView2Settings", "{E562E4F0-D7FA-43AC-8D71-C05150499F00}", "IUnknown",
       {"get_IsScriptEnabled", "put_IsScriptEnabled", "get_IsWebMessageEnabled", "put_IsWebMessageEnabled",
        "get_AreDefaultScriptDialogsEnabled", "put_AreDefaultScriptDialogsEnabled", "get_IsStatusBarEnabled",
        "put_IsStatusBarEnabled", "get_AreDevToolsEnabled", "put_AreDevToolsEnabled",
        "get_AreDefaultContextMenusEnabled", "put_AreDefaultContextMenusEnabled", "get_AreHostObjectsAllowed",
        "put_AreHostObjectsAllowed", "get_IsZoomControlEnabled", "put_IsZoomControlEnabled",
        "get_IsBuiltInErrorPageEnabled", "put_IsBuiltInErrorPageEnabled"}},
      {"ICoreWebView2Settings2", "{EE9A0F68-F46C-4E32-AC23-EF8CAC224D2A}", "ICoreWebView2Settings",
       {"get_UserAgent", "put_UserAgent"}},
      {"ICoreWebView2Settings3", "{FDB5AB74-AF33-4854-84F0-0A631DEB5EBA}", "ICoreWebView2Settings2",
       {"get_AreBrowserAcceleratorKeysEnabled", "put_AreBrowserAcceleratorKeysEnabled"}},
      {"ICoreWebView2NavigationStartingEventArgs", "{5B495469-E119-438A-9B18-7604F25F2E49}", "IUnknown",
       {"get_Uri", "get_IsUserInitiated", "get_IsRedirected", "get_RequestHeaders", "get_Cancel", "put_Cancel",
        "get_NavigationId"}},
      {"ICoreWebView2ContentLoadingEventArgs", "{0C8A1275-9B6B-4901-87AD-70DF25BAFA6E}", "IUnknown",
       {"get_IsErrorPage", "get_NavigationId"}},
      {"ICoreWebView2NewWindowRequestedEventArgs", "{34ACB11C-FC37-4418-9132-F9C21D1EAFB9}", "IUnknown",
       {"get_Uri", "put_NewWindow", "get_NewWindow", "put_Handled", "get_Handled", "get_IsUserInitiated",
        "GetDeferral", "get_WindowFeatures"}},
      {"ICoreWebView2WebMessageReceivedEventArgs", "{0F99A40C-E962-4207-9E92-E3D542EFF849}", "IUnknown",
       {"get_Source", "get_WebMessageAsJson", "TryGetWebMessageAsString"}},
      {"ICoreWebView2WebResourceRequest", "{97055CD4-512C-4264-8B5F-E3F446CEA6A5}", "IUnknown",
       {"get_Uri", "put_Uri", "get_Method", "put_Method", "get_Content", "put_Content", "get_Headers"}},
      {"ICoreWebView2WebResourceRequestedEventArgs", "{453E667F-12C7-49D4-BE6D-DDBE7956F57A}", "IUnknown",
       {"get_Request", "get_Response", "put_Response", "GetDeferral", "get_ResourceContext"}},
      {"ICoreWebView2WebResourceResponse", "{AAFCC94F-FA27-48FD-97DF-830EF75AAEC9}", "IUnknown",
       {"get_Content", "put_Content", "get_Headers", "get_StatusCode", "put_StatusCode", "get_ReasonPhrase",
        "put_ReasonPhrase"}},
      {"ICoreWebView2PermissionRequestedEventArgs", "{973AE2EF-FF18-4894-8FB2-3C758F046810}", "IUnknown",
       {"get_Uri", "get_PermissionKind", "get_IsUserInitiated", "get_State", "put_State", "GetDeferral"}},
      {"ICoreWebView2ProcessFailedEventArgs", "{8155A9A4-1474-4A86-8CAE-151B0FA6B8CA}", "IUnknown",
       {"get_ProcessFailedKind"}},
      {"ICoreWebView2DownloadStartingEventArgs", "{E99BBE21-43E9-4544-A732-282764EAFA60}", "IUnknown",
       {"get_DownloadOperation", "get_Cancel", "put_Cancel", "get_ResultFilePath", "put_ResultFilePath",
        "get_Handled", "put_Handled", "GetDeferral"}},
  };
  return table;
}

const Interface* find(const std::string& name) {
  for (const Interface& i : reference())
    if (name == i.name) return &i;
  return nullptr;
}

std::size_t slot_count(const Interface& i) {
  return i.methods.size() + (i.base ? slot_count(*find(i.base)) : 0);
}

// The reference's slot of `method` in `name` (counting the bases' slots before it); -1 when the
// reference has no such method.
long reference_slot(const std::string& name, const std::string& method) {
  const Interface* i = find(name);
  if (!i) return -1;
  for (std::size_t n = 0; n < i->methods.size(); ++n)
    if (method == i->methods[n]) return static_cast<long>((i->base ? slot_count(*find(i->base)) : 0) + n);
  return i->base ? reference_slot(i->base, method) : -1;
}

// GCC's pointer to a virtual member function holds 1 + the method's byte offset in the vtable.
template <class M>
long declared_slot(M member) {
  struct Representation {
    std::uintptr_t ptr;
    std::ptrdiff_t adjustment;
  };
  static_assert(sizeof(M) == sizeof(Representation));
  Representation r;
  std::memcpy(&r, &member, sizeof r);
  if ((r.ptr & 1) == 0 || r.adjustment != 0) return -1;  // not a virtual member of a single base chain
  return static_cast<long>((r.ptr - 1) / sizeof(void*));
}

std::string iid_text(const GUID& g) {
  char out[40];
  std::snprintf(out, sizeof out, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return out;
}

struct Use {
  const char* owner;
  const char* method;
  long slot;
};
#define DURVO_USE(I, m) Use{#I, #m, declared_slot(&I::m)}

TEST(WebView2Declarations, EveryMethodTheShellOrTheStandInUsesSitsInTheReferencesSlot) {
  const Use uses[] = {
      DURVO_USE(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, Invoke),
      DURVO_USE(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, Invoke),
      DURVO_USE(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, Invoke),
      DURVO_USE(ICoreWebView2NavigationStartingEventHandler, Invoke),
      DURVO_USE(ICoreWebView2ContentLoadingEventHandler, Invoke),
      DURVO_USE(ICoreWebView2NewWindowRequestedEventHandler, Invoke),
      DURVO_USE(ICoreWebView2WebMessageReceivedEventHandler, Invoke),
      DURVO_USE(ICoreWebView2WebResourceRequestedEventHandler, Invoke),
      DURVO_USE(ICoreWebView2PermissionRequestedEventHandler, Invoke),
      DURVO_USE(ICoreWebView2ProcessFailedEventHandler, Invoke),
      DURVO_USE(ICoreWebView2DownloadStartingEventHandler, Invoke),
      DURVO_USE(ICoreWebView2Environment, CreateCoreWebView2Controller),
      DURVO_USE(ICoreWebView2Environment, CreateWebResourceResponse),
      DURVO_USE(ICoreWebView2Controller, put_IsVisible),
      DURVO_USE(ICoreWebView2Controller, put_Bounds),
      DURVO_USE(ICoreWebView2Controller, MoveFocus),
      DURVO_USE(ICoreWebView2Controller, NotifyParentWindowPositionChanged),
      DURVO_USE(ICoreWebView2Controller, Close),
      DURVO_USE(ICoreWebView2Controller, get_CoreWebView2),
      DURVO_USE(ICoreWebView2, get_Settings),
      DURVO_USE(ICoreWebView2, get_Source),
      DURVO_USE(ICoreWebView2, Navigate),
      DURVO_USE(ICoreWebView2, add_NavigationStarting),
      DURVO_USE(ICoreWebView2, add_ContentLoading),
      DURVO_USE(ICoreWebView2, add_FrameNavigationStarting),
      DURVO_USE(ICoreWebView2, add_PermissionRequested),
      DURVO_USE(ICoreWebView2, add_ProcessFailed),
      DURVO_USE(ICoreWebView2, AddScriptToExecuteOnDocumentCreated),
      DURVO_USE(ICoreWebView2, PostWebMessageAsString),
      DURVO_USE(ICoreWebView2, add_WebMessageReceived),
      DURVO_USE(ICoreWebView2, add_NewWindowRequested),
      DURVO_USE(ICoreWebView2, add_WebResourceRequested),
      DURVO_USE(ICoreWebView2, AddWebResourceRequestedFilter),
      DURVO_USE(ICoreWebView2_4, add_DownloadStarting),
      DURVO_USE(ICoreWebView2Settings, put_IsScriptEnabled),
      DURVO_USE(ICoreWebView2Settings, put_IsWebMessageEnabled),
      DURVO_USE(ICoreWebView2Settings, put_IsStatusBarEnabled),
      DURVO_USE(ICoreWebView2Settings, put_AreDevToolsEnabled),
      DURVO_USE(ICoreWebView2Settings, put_AreDefaultContextMenusEnabled),
      DURVO_USE(ICoreWebView2Settings, put_AreHostObjectsAllowed),
      DURVO_USE(ICoreWebView2Settings, put_IsZoomControlEnabled),
      DURVO_USE(ICoreWebView2Settings3, put_AreBrowserAcceleratorKeysEnabled),
      DURVO_USE(ICoreWebView2NavigationStartingEventArgs, get_Uri),
      DURVO_USE(ICoreWebView2NavigationStartingEventArgs, put_Cancel),
      DURVO_USE(ICoreWebView2NewWindowRequestedEventArgs, get_Uri),
      DURVO_USE(ICoreWebView2NewWindowRequestedEventArgs, put_Handled),
      DURVO_USE(ICoreWebView2WebMessageReceivedEventArgs, get_Source),
      DURVO_USE(ICoreWebView2WebMessageReceivedEventArgs, TryGetWebMessageAsString),
      DURVO_USE(ICoreWebView2WebResourceRequest, get_Uri),
      DURVO_USE(ICoreWebView2WebResourceRequest, get_Method),
      DURVO_USE(ICoreWebView2WebResourceRequestedEventArgs, get_Request),
      DURVO_USE(ICoreWebView2WebResourceRequestedEventArgs, put_Response),
      DURVO_USE(ICoreWebView2PermissionRequestedEventArgs, put_State),
      DURVO_USE(ICoreWebView2ProcessFailedEventArgs, get_ProcessFailedKind),
      DURVO_USE(ICoreWebView2DownloadStartingEventArgs, put_Cancel),
  };
  for (const Use& u : uses) {
    SCOPED_TRACE(std::string(u.owner) + "::" + u.method);
    const long expected = reference_slot(u.owner, u.method);
    ASSERT_GE(expected, 3) << "not in the reference";
    EXPECT_EQ(u.slot, expected);
  }
}

struct Iid {
  const char* owner;
  GUID declared;
};
#define DURVO_IID(I) Iid{#I, I::iid}

TEST(WebView2Declarations, EveryInterfaceHasTheReferencesIid) {
  const Iid iids[] = {
      DURVO_IID(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler),
      DURVO_IID(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler),
      DURVO_IID(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler),
      DURVO_IID(ICoreWebView2NavigationStartingEventHandler),
      DURVO_IID(ICoreWebView2ContentLoadingEventHandler),
      DURVO_IID(ICoreWebView2NewWindowRequestedEventHandler),
      DURVO_IID(ICoreWebView2WebMessageReceivedEventHandler),
      DURVO_IID(ICoreWebView2WebResourceRequestedEventHandler),
      DURVO_IID(ICoreWebView2PermissionRequestedEventHandler),
      DURVO_IID(ICoreWebView2ProcessFailedEventHandler),
      DURVO_IID(ICoreWebView2DownloadStartingEventHandler),
      DURVO_IID(ICoreWebView2Environment),
      DURVO_IID(ICoreWebView2Controller),
      DURVO_IID(ICoreWebView2),
      DURVO_IID(ICoreWebView2_2),
      DURVO_IID(ICoreWebView2_3),
      DURVO_IID(ICoreWebView2_4),
      DURVO_IID(ICoreWebView2Settings),
      DURVO_IID(ICoreWebView2Settings2),
      DURVO_IID(ICoreWebView2Settings3),
      DURVO_IID(ICoreWebView2NavigationStartingEventArgs),
      DURVO_IID(ICoreWebView2ContentLoadingEventArgs),
      DURVO_IID(ICoreWebView2NewWindowRequestedEventArgs),
      DURVO_IID(ICoreWebView2WebMessageReceivedEventArgs),
      DURVO_IID(ICoreWebView2WebResourceRequest),
      DURVO_IID(ICoreWebView2WebResourceRequestedEventArgs),
      DURVO_IID(ICoreWebView2WebResourceResponse),
      DURVO_IID(ICoreWebView2PermissionRequestedEventArgs),
      DURVO_IID(ICoreWebView2ProcessFailedEventArgs),
      DURVO_IID(ICoreWebView2DownloadStartingEventArgs),
  };
  for (const Iid& i : iids) {
    SCOPED_TRACE(i.owner);
    const Interface* ref = find(i.owner);
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(iid_text(i.declared), ref->iid);
  }
}

// The declared chains end where the reference's do: a base declared wrongly shifts every slot,
// which the slots above catch, and here a derived interface must still be its base.
TEST(WebView2Declarations, DerivedInterfacesKeepTheReferencesBases) {
  static_assert(std::is_base_of_v<ICoreWebView2, ICoreWebView2_2>);
  static_assert(std::is_base_of_v<ICoreWebView2_2, ICoreWebView2_3>);
  static_assert(std::is_base_of_v<ICoreWebView2_3, ICoreWebView2_4>);
  static_assert(std::is_base_of_v<ICoreWebView2Settings2, ICoreWebView2Settings3>);
  EXPECT_EQ(reference_slot("ICoreWebView2_4", "add_DownloadStarting"), 75);  // the table's own arithmetic
  EXPECT_EQ(reference_slot("ICoreWebView2Controller", "MoveFocus"), 12);
}

}  // namespace
}  // namespace durvo::webview2

#endif  // _WIN32
