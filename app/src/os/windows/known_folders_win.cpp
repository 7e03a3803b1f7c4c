// The Startup folders through the known-folder API, so a redirected folder is found where it is.

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "os/known_folders.h"

namespace durvo::os {

namespace {

class WinKnownFolders final : public KnownFolders {
 public:
  std::optional<std::filesystem::path> startup(FolderScope scope) override {
    PWSTR path = nullptr;
    const KNOWNFOLDERID& id = scope == FolderScope::User ? FOLDERID_Startup : FOLDERID_CommonStartup;
    const HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &path);
    std::optional<std::filesystem::path> out;
    if (SUCCEEDED(hr) && path) out = std::filesystem::path(std::wstring(path));
    CoTaskMemFree(path);  // also when the call failed
    return out;
  }
};

}  // namespace

std::unique_ptr<KnownFolders> make_system_known_folders() { return std::make_unique<WinKnownFolders>(); }

}  // namespace durvo::os
