// Windows: Chromium keeps "lockfile" in the user data directory open without sharing while
// it runs; a file's protected access is the process user as owner and a protected access
// list that grants the process user and LocalSystem only.
#include <windows.h>
// windows.h first: the security headers build on it.
#include <aclapi.h>
#include <fmt/format.h>

#include <filesystem>

#include "base/file_win32.hpp"
#include "base/utf8path.hpp"
#include "base/win32_text.hpp"
#include "launcher/internal/profilesync/leftovers.hpp"

namespace lumrik::profilesync {
namespace {

using base::file::win32::HandleCloser;
using base::file::win32::ProcessUserSID;

// Answers two questions through Win32 calls: whether a browser has a user data directory open, and
// whether a file is reserved to the process user. Both functions only inspect, and both keep a
// plain "no" apart from a failure to find out, which goes through this helper with the system
// code. The caller passes the code in, so it must be read before another call can replace it.
base::Error winError(std::string_view op, const std::string& path, DWORD code) {
  return base::file::win32::SystemFailure(op, path, code);
}

}  // namespace

base::Result<bool> BrowserHoldsUserDataDir(const std::string& userDataDir) {
  const std::string lock = (base::PathFromUTF8(userDataDir) / "lockfile").string();
  HandleCloser file;
  // Share mode 0 makes the open fail while another process has the file open, and OPEN_EXISTING
  // keeps the probe from creating a lock file. The reparse flag opens a link itself rather than
  // its target.
  file.h = ::CreateFileW(base::win32::Widen(lock).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file.h != INVALID_HANDLE_VALUE) return false;  // a lock nobody holds
  const DWORD code = ::GetLastError();
  // A missing file and a missing directory both mean that no browser is running there.
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return false;
  // Access denied counts as held too: when in doubt, the profile is treated as in use.
  if (code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED) return true;
  return base::Fail(winError("inspect browser profile lock", lock, code));
}

base::Result<bool> FileProtectedForProcessUser(const std::string& path) {
  const std::wstring wide = base::win32::Widen(path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES)
    return base::Fail(winError("inspect", path, ::GetLastError()));
  // A directory or a link is answered with false, not with an error.
  if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return false;

  // owner and dacl will point into the descriptor's memory, so the descriptor has to live until
  // the last check below.
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD status = ::GetNamedSecurityInfoW(
      wide.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
      nullptr, &dacl, nullptr, &descriptor);
  if (status != ERROR_SUCCESS) return base::Fail(winError("read access list of", path, status));
  std::unique_ptr<void, decltype(&::LocalFree)> freeDescriptor(descriptor, &::LocalFree);

  auto user = LUMRIK_TRY(ProcessUserSID());
  SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
  PSID system = nullptr;
  // Builds S-1-5-18, the well-known LocalSystem identity. Memory from this call is released with
  // FreeSid, unlike the descriptor, which needs LocalFree.
  if (!::AllocateAndInitializeSid(&ntAuthority, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0,
                                  &system))
    return base::Fail(winError("make LocalSystem identity", "", ::GetLastError()));
  std::unique_ptr<void, decltype(&::FreeSid)> freeSystem(system, &::FreeSid);

  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!::GetSecurityDescriptorControl(descriptor, &control, &revision))
    return base::Fail(winError("read access list of", path, ::GetLastError()));
  // A null access list grants everyone full access, so it is refused. SE_DACL_PROTECTED means that
  // entries of the parent directory are not inherited.
  if (!owner || !::EqualSid(owner, user.data()) || !dacl || !(control & SE_DACL_PROTECTED))
    return false;
  // One unsuitable entry is enough for false. A list with no entries passes, as it grants access
  // to nobody.
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(dacl, i, &entry)) return false;
    auto* header = static_cast<ACE_HEADER*>(entry);
    // Only plain allow entries set on the file itself are accepted; a deny entry also gives false.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERITED_ACE))
      return false;
    // The identity is stored inside the entry, beginning at SidStart, so its address serves as the
    // SID pointer.
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart;
    if (!::EqualSid(sid, user.data()) && !::EqualSid(sid, system)) return false;
  }
  return true;
}

}  // namespace lumrik::profilesync
