#pragma once
// Files and folders dragged onto the main window become the page's drag events (shell/drop_events)
// with the paths as Windows gives them, those that are not text left out (shell/page_paths). The
// target is registered on the main window and on the windows the runtime hosts its view in, in
// place of the runtime's own (which would open the file in the view). Only the shell's own
// sources include this.

#include <windows.h>
#include <ole2.h>

#include <functional>
#include <string>
#include <vector>

#include "shell/drop_events.h"
#include "shell/win32/com_object.h"

namespace durvo::shell::win32 {

// The local paths of a drag's CF_HDROP data (none when it carries no files). A drag whose
// files all have names that are not text is still the page's, so that its drop can say so.
PagePaths dropped_paths(IDataObject* data);

class DropTarget final : public ComObject<IDropTarget> {
 public:
  // `window` gives the positions' frame (its client area, in logical pixels).
  DropTarget(HWND window, std::function<void(const PageEvent&)> emit);

  HRESULT STDMETHODCALLTYPE DragEnter(IDataObject* data, DWORD keys, POINTL at, DWORD* effect) override;
  HRESULT STDMETHODCALLTYPE DragOver(DWORD keys, POINTL at, DWORD* effect) override;
  HRESULT STDMETHODCALLTYPE DragLeave() override;
  HRESULT STDMETHODCALLTYPE Drop(IDataObject* data, DWORD keys, POINTL at, DWORD* effect) override;

  // Registers on `window` and every window inside it; Revoke takes them all back.
  void register_on(HWND window);
  void revoke();

 private:
  POINT page_point(POINTL at) const;

  HWND window_;
  std::function<void(const PageEvent&)> emit_;
  std::vector<HWND> registered_;
  PagePaths paths_;  // of the drag in progress; empty: not ours
};

}  // namespace durvo::shell::win32
