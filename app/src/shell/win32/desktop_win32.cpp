// The native file and folder pickers (the common item dialog) and the URL opener. Notifications
// are balloons on the tray icon (tray_win32.cpp).

#include <windows.h>
#include <shobjidl.h>
#include <shellapi.h>

#include "os/errors.h"
#include "os/windows/wide.h"
#include "shell/shell.h"
#include "shell/win32/com_object.h"
#include "shell/win32/win32_parts.h"

namespace durvo::shell::win32 {

namespace {

// COM for the calling thread, undone when the picker is done. A thread already in the
// multi-threaded apartment keeps it (the dialog then still works in most cases).
class ComApartment {
 public:
  ComApartment() {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    owned_ = SUCCEEDED(hr);  // S_FALSE too: every successful call needs its CoUninitialize
  }
  ~ComApartment() {
    if (owned_) CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

 private:
  bool owned_ = false;
};

Error dialog_error(std::string_view what, HRESULT hr) {
  return Error{std::string(what) + ": " + os::os_error_text(static_cast<int>(hr)), static_cast<int>(hr)};
}

bool cancelled(HRESULT hr) { return hr == HRESULT_FROM_WIN32(ERROR_CANCELLED); }

Status add_item_path(PagePaths& to, IShellItem* item) {
  PWSTR path = nullptr;
  HRESULT hr = item->GetDisplayName(SIGDN_FILESYSPATH, &path);
  if (FAILED(hr)) return dialog_error("The chosen item has no file system path", hr);
  add_native_path(to, os::as_utf16(path));
  CoTaskMemFree(path);
  return {};
}

// Shows the dialog with the given options added; false when the user cancelled it.
Result<bool> show_open_dialog(ComPtr<IFileOpenDialog>& dialog, FILEOPENDIALOGOPTIONS extra) {
  HRESULT hr = CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                dialog.out_void());
  if (FAILED(hr)) return dialog_error("The picker could not be opened", hr);
  FILEOPENDIALOGOPTIONS options = 0;
  hr = dialog->GetOptions(&options);
  if (SUCCEEDED(hr)) hr = dialog->SetOptions(options | extra);
  if (FAILED(hr)) return dialog_error("The picker could not be set up", hr);
  hr = dialog->Show(nullptr);
  if (cancelled(hr)) return false;
  if (FAILED(hr)) return dialog_error("The picker failed", hr);
  return true;
}

}  // namespace

Result<PagePaths> pick_files() {
  ComApartment com;
  ComPtr<IFileOpenDialog> dialog;
  auto shown = show_open_dialog(dialog, FOS_ALLOWMULTISELECT | FOS_FORCEFILESYSTEM | FOS_FILEMUSTEXIST);
  if (!shown) return shown.error_info();
  PagePaths paths;
  if (!*shown) return paths;
  ComPtr<IShellItemArray> items;
  HRESULT hr = dialog->GetResults(items.out());
  if (FAILED(hr)) return dialog_error("The chosen files could not be read", hr);
  DWORD count = 0;
  hr = items->GetCount(&count);
  if (FAILED(hr)) return dialog_error("The chosen files could not be read", hr);
  for (DWORD i = 0; i < count; ++i) {
    ComPtr<IShellItem> item;
    hr = items->GetItemAt(i, item.out());
    if (FAILED(hr)) return dialog_error("The chosen files could not be read", hr);
    if (auto added = add_item_path(paths, item.get()); !added) return added.error_info();
  }
  return paths;
}

Result<PagePaths> pick_folder() {
  ComApartment com;
  ComPtr<IFileOpenDialog> dialog;
  auto shown = show_open_dialog(dialog, FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM);
  if (!shown) return shown.error_info();
  PagePaths paths;
  if (!*shown) return paths;
  ComPtr<IShellItem> item;
  HRESULT hr = dialog->GetResult(item.out());
  if (FAILED(hr)) return dialog_error("The chosen folder could not be read", hr);
  if (auto added = add_item_path(paths, item.get()); !added) return added.error_info();
  return paths;
}

Status open_url(std::string_view url) {
  std::wstring wide = os::widen(url);
  // ShellExecuteW's HINSTANCE result is a status: above 32 means started; GetLastError says why not.
  HINSTANCE result = ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  if (reinterpret_cast<INT_PTR>(result) > 32) return {};
  DWORD code = GetLastError();
  if (code == 0) code = static_cast<DWORD>(reinterpret_cast<INT_PTR>(result));
  return os::os_error(static_cast<int>(code));
}

}  // namespace durvo::shell::win32
