#include "shell/win32/drop_target_win32.h"

#include <shellapi.h>

#include "os/windows/wide.h"

namespace durvo::shell::win32 {

PagePaths dropped_paths(IDataObject* data) {
  PagePaths paths;
  if (!data) return paths;
  FORMATETC format{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  STGMEDIUM medium{};
  if (FAILED(data->GetData(&format, &medium))) return paths;
  if (auto* drop = static_cast<HDROP>(GlobalLock(medium.hGlobal))) {
    const UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
    for (UINT i = 0; i < count; ++i) {
      // Asked for its length first: long paths come through whole.
      const UINT length = DragQueryFileW(drop, i, nullptr, 0);
      std::wstring path(length + 1, L'\0');
      path.resize(DragQueryFileW(drop, i, path.data(), length + 1));
      if (!path.empty()) add_native_path(paths, os::as_utf16(path));
    }
    GlobalUnlock(medium.hGlobal);
  }
  ReleaseStgMedium(&medium);
  return paths;
}

DropTarget::DropTarget(HWND window, std::function<void(const PageEvent&)> emit)
    : window_(window), emit_(std::move(emit)) {}

POINT DropTarget::page_point(POINTL at) const {
  POINT p{at.x, at.y};
  ScreenToClient(window_, &p);
  const UINT dpi = GetDpiForWindow(window_);
  if (dpi && dpi != 96) p = {MulDiv(p.x, 96, static_cast<int>(dpi)), MulDiv(p.y, 96, static_cast<int>(dpi))};
  return p;
}

HRESULT STDMETHODCALLTYPE DropTarget::DragEnter(IDataObject* data, DWORD, POINTL at, DWORD* effect) {
  paths_ = dropped_paths(data);
  if (effect) *effect = paths_.empty() ? DROPEFFECT_NONE : DROPEFFECT_COPY;
  if (paths_.empty()) return S_OK;  // text or links dragged from elsewhere: not the page's
  const POINT p = page_point(at);
  emit_(drag_enter_event(paths_.paths, p.x, p.y));
  return S_OK;
}

HRESULT STDMETHODCALLTYPE DropTarget::DragOver(DWORD, POINTL at, DWORD* effect) {
  if (effect) *effect = paths_.empty() ? DROPEFFECT_NONE : DROPEFFECT_COPY;
  if (paths_.empty()) return S_OK;
  const POINT p = page_point(at);
  emit_(drag_over_event(p.x, p.y));
  return S_OK;
}

HRESULT STDMETHODCALLTYPE DropTarget::DragLeave() {
  if (!paths_.empty()) emit_(drag_leave_event());
  paths_ = {};
  return S_OK;
}

HRESULT STDMETHODCALLTYPE DropTarget::Drop(IDataObject* data, DWORD, POINTL at, DWORD* effect) {
  auto paths = dropped_paths(data);
  if (paths.empty()) paths = std::move(paths_);
  paths_ = {};
  if (effect) *effect = paths.empty() ? DROPEFFECT_NONE : DROPEFFECT_COPY;
  if (paths.empty()) return S_OK;
  const POINT p = page_point(at);
  emit_(drag_drop_event(paths, p.x, p.y));
  return S_OK;
}

void DropTarget::register_on(HWND window) {
  std::vector<HWND> windows{window};
  EnumChildWindows(
      window,
      [](HWND child, LPARAM list) {
        reinterpret_cast<std::vector<HWND>*>(list)->push_back(child);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&windows));
  for (HWND w : windows) {
    RevokeDragDrop(w);  // the runtime's own target, where it has one
    if (SUCCEEDED(RegisterDragDrop(w, this))) registered_.push_back(w);
  }
}

void DropTarget::revoke() {
  for (HWND w : registered_) RevokeDragDrop(w);
  registered_.clear();
}

}  // namespace durvo::shell::win32
