// The Program Files folders through the known-folder API, and AccessCheck of a path's security
// descriptor against the user's token with the Administrators group disabled (deny-only) and a
// medium integrity label: what an unelevated program of the same user holds.

#include <windows.h>
#include <aclapi.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <string>

#include "os/errors.h"
#include "os/path_trust.h"
#include "os/windows/handle.h"

namespace durvo::os {

namespace {

std::optional<std::filesystem::path> known_folder(const KNOWNFOLDERID& id) {
  PWSTR path = nullptr;
  std::optional<std::filesystem::path> out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path)) && path) out = std::filesystem::path(std::wstring(path));
  CoTaskMemFree(path);
  return out;
}

// The process's token as an unelevated program of the same user has it.
Result<UniqueHandle> unelevated_token() {
  UniqueHandle process;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY, process.out()))
    return os_error(static_cast<int>(GetLastError()));
  BYTE admins_sid[SECURITY_MAX_SID_SIZE];
  DWORD sid_size = sizeof admins_sid;
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins_sid, &sid_size))
    return os_error(static_cast<int>(GetLastError()));
  SID_AND_ATTRIBUTES disabled{admins_sid, 0};
  UniqueHandle restricted;
  if (!CreateRestrictedToken(process.get(), 0, 1, &disabled, 0, nullptr, 0, nullptr, restricted.out()))
    return os_error(static_cast<int>(GetLastError()));
  UniqueHandle token;
  if (!DuplicateTokenEx(restricted.get(), TOKEN_QUERY | TOKEN_ADJUST_DEFAULT, nullptr, SecurityIdentification,
                        TokenImpersonation, token.out()))
    return os_error(static_cast<int>(GetLastError()));
  // Medium integrity, as the unelevated side runs; where the system cannot lower it, the
  // Administrators group alone is disabled.
  BYTE medium_sid[SECURITY_MAX_SID_SIZE];
  sid_size = sizeof medium_sid;
  if (CreateWellKnownSid(WinMediumLabelSid, nullptr, medium_sid, &sid_size)) {
    TOKEN_MANDATORY_LABEL label{{medium_sid, SE_GROUP_INTEGRITY}};
    (void)SetTokenInformation(token.get(), TokenIntegrityLevel, &label,
                              sizeof label + GetLengthSid(medium_sid));
  }
  return token;
}

class WinPathTrust final : public PathTrust {
 public:
  std::vector<std::filesystem::path> protected_roots() override {
    std::vector<std::filesystem::path> out;
    for (const KNOWNFOLDERID* id : {&FOLDERID_ProgramFiles, &FOLDERID_ProgramFilesX86})
      if (auto folder = known_folder(*id)) out.push_back(std::move(*folder));
    return out;
  }

  Result<bool> user_can_change(const std::filesystem::path& path) override {
    if (!token_) {
      auto made = unelevated_token();
      if (!made) return made.error_info();
      token_ = std::move(*made);
    }
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD read = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                             OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                                 DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION,
                                             nullptr, nullptr, nullptr, nullptr, &sd);
    if (read != ERROR_SUCCESS) return os_error(static_cast<int>(read));
    GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    PRIVILEGE_SET privileges{};
    DWORD privileges_size = sizeof privileges;
    DWORD granted = 0;
    BOOL allowed = FALSE;
    const BOOL checked = AccessCheck(sd, token_.get(), MAXIMUM_ALLOWED, &mapping, &privileges, &privileges_size,
                                     &granted, &allowed);
    const DWORD error = GetLastError();
    LocalFree(sd);
    if (!checked) return os_error(static_cast<int>(error));
    // FILE_ADD_FILE and FILE_ADD_SUBDIRECTORY are FILE_WRITE_DATA and FILE_APPEND_DATA for a folder.
    constexpr DWORD kChanges =
        FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER;
    return allowed && (granted & kChanges) != 0;
  }

 private:
  UniqueHandle token_;
};

}  // namespace

std::unique_ptr<PathTrust> make_system_path_trust() { return std::make_unique<WinPathTrust>(); }

std::optional<std::string> file_version(const std::filesystem::path& file) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
  if (size == 0) return std::nullopt;
  std::string block(size, '\0');
  if (!GetFileVersionInfoW(file.c_str(), 0, size, block.data())) return std::nullopt;
  VS_FIXEDFILEINFO* info = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&info), &length) || !info ||
      length < sizeof *info)
    return std::nullopt;
  return std::to_string(HIWORD(info->dwFileVersionMS)) + "." + std::to_string(LOWORD(info->dwFileVersionMS)) + "." +
         std::to_string(HIWORD(info->dwFileVersionLS)) + "." + std::to_string(LOWORD(info->dwFileVersionLS));
}

}  // namespace durvo::os
