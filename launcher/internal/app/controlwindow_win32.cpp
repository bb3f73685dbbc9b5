// Windows: the process token's user, the directory's DACL with its entries, the merge of
// the granting entry, and the fixed file version of the version resource.
#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <sddl.h>

#include <mutex>
#include <vector>

#include "base/win32_text.hpp"
#include "launcher/internal/app/controlwindow.hpp"

namespace lumrik::app::platform {

namespace fs = std::filesystem;

namespace {

base::Error SystemError(DWORD code) { return base::Error(base::win32::SystemMessage(code)); }

// Returns an empty string when the conversion fails. CurrentUserSID refuses an empty result, so an
// access entry whose SID could not be converted cannot match the user by accident.
std::string SidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return {};
  std::string out = base::win32::Narrow(text);
  LocalFree(text);
  return out;
}

}  // namespace

base::Result<std::string> CurrentUserSID() {
  DWORD size = 0;
  // The first call has no buffer and serves only to learn the size; the second fills the buffer
  // and is the one whose failure is reported. The process token here is a pseudo handle and needs
  // no closing.
  GetTokenInformation(GetCurrentProcessToken(), TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buf(size);
  if (!GetTokenInformation(GetCurrentProcessToken(), TokenUser, buf.data(), size, &size))
    return base::Fail(SystemError(GetLastError()));
  // The SID pointer leads into buf, so the text must be made while buf is alive.
  std::string sid = SidText(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
  if (sid.empty()) return base::Fail(SystemError(GetLastError()));
  return sid;
}

// Copies the entries into plain values, because the list lies inside the security descriptor,
// which each path below must free after a successful read.
base::Result<std::optional<AccessList>> ReadDirectoryDACL(const fs::path& dir) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc =
      GetNamedSecurityInfoW(dir.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS)
    return base::Fail(base::Wrap(SystemError(rc), "read directory security"));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) {
    // The error code is taken before LocalFree, which may replace it.
    const DWORD err = GetLastError();
    LocalFree(sd);
    return base::Fail(base::Wrap(SystemError(err), "read directory DACL"));
  }
  // Three states are kept apart: no DACL at all is an error, a NULL DACL becomes nullopt, and a
  // DACL without entries becomes an empty list, which grants nobody anything.
  if (!present) {
    LocalFree(sd);
    return base::Fail(base::Wrap(SystemError(ERROR_OBJECT_NOT_FOUND), "read directory DACL"));
  }
  if (!dacl) {
    LocalFree(sd);
    return std::optional<AccessList>();  // NULL DACL: everyone may do everything
  }
  AccessList entries;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) {
      // A placeholder keeps the remaining entries readable; AclHasChromiumModifyAccess skips it.
      entries.push_back(std::nullopt);
      continue;
    }
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    AccessEntry entry;
    entry.type = header->AceType;
    entry.flags = header->AceFlags;
    // The mask and SID are read only for this type, whose layout is known here. Other entries keep
    // mask 0 and an empty SID, and the access check passes over them by type.
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      entry.mask = allowed->Mask;
      // SidStart is the first part of a SID stored inside the entry itself, so its address serves
      // as the SID pointer.
      entry.sid = SidText(reinterpret_cast<PSID>(&allowed->SidStart));
    }
    entries.push_back(std::move(entry));
  }
  LocalFree(sd);
  return std::optional<AccessList>(std::move(entries));
}

// Reads the DACL again and merges one entry into it, so the directory's other entries are carried
// over. The descriptor, the SID and the new list are separate allocations, and each exit frees
// those made so far.
base::Result<> GrantChromiumModifyAccess(const fs::path& dir, std::string_view sid_text) {
  const std::wstring path = dir.wstring();
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL old_dacl = nullptr;
  // old_dacl points into sd, so sd must not be freed before the merge has read it.
  DWORD rc = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                   nullptr, &old_dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS)
    return base::Fail(base::Wrap(SystemError(rc), "read directory security"));
  PSID sid = nullptr;
  if (!ConvertStringSidToSidW(base::win32::Widen(sid_text).c_str(), &sid)) {
    const DWORD err = GetLastError();
    LocalFree(sd);
    return base::Fail(base::Wrap(SystemError(err), "build directory DACL"));
  }
  EXPLICIT_ACCESSW grant{};
  grant.grfAccessPermissions = kRequiredChromiumModifyMask;
  grant.grfAccessMode = GRANT_ACCESS;
  // Together with the mask above, this gives the entry the flags and rights that
  // AclHasChromiumModifyAccess looks for, so the next start finds it and writes nothing.
  grant.grfInheritance = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
  grant.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  grant.Trustee.TrusteeType = TRUSTEE_IS_USER;
  // With TRUSTEE_IS_SID this field carries a SID pointer despite its string type, so sid has to
  // outlive the merge.
  grant.Trustee.ptstrName = static_cast<LPWSTR>(sid);
  PACL new_dacl = nullptr;
  // Merging into a NULL list would produce one holding just this entry and so take access from
  // everyone else. EnsureChromiumModifyAccess returns early when it reads a NULL DACL.
  rc = SetEntriesInAclW(1, &grant, old_dacl, &new_dacl);
  if (rc != ERROR_SUCCESS) {
    LocalFree(sid);
    LocalFree(sd);
    return base::Fail(base::Wrap(SystemError(rc), "build directory DACL"));
  }
  // Windows also passes inheritable entries on to existing children, so files already in the
  // folder can receive the right. The cast is needed because the parameter is not const.
  rc = SetNamedSecurityInfoW(const_cast<LPWSTR>(path.c_str()), SE_FILE_OBJECT,
                             DACL_SECURITY_INFORMATION, nullptr, nullptr, new_dacl, nullptr);
  LocalFree(new_dacl);
  LocalFree(sid);
  LocalFree(sd);
  // rc already holds the result, so the three frees above cannot disturb the reported error.
  if (rc != ERROR_SUCCESS) return base::Fail(base::Wrap(SystemError(rc), "write directory DACL"));
  return base::Ok();
}

namespace {

// version.dll is not a known DLL: bound at first use from the system directory only, so a
// copy planted beside the launcher is never loaded.
struct VersionBindings {
  decltype(&GetFileVersionInfoSizeW) sizeW = nullptr;
  decltype(&GetFileVersionInfoW) infoW = nullptr;
  decltype(&VerQueryValueW) queryW = nullptr;
  // Anything but ERROR_SUCCESS means the pointers must not be called; both version functions check
  // this first.
  DWORD failure = ERROR_SUCCESS;
};

// Binds once for the whole process, even when several threads arrive together. A failed load is
// remembered too and is not tried again.
const VersionBindings& versionDLL() {
  static VersionBindings b;
  static std::once_flag once;
  std::call_once(once, [] {
    // The module is not released, which keeps the function pointers valid after this lambda
    // returns.
    HMODULE dll = LoadLibraryExW(L"version.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!dll) {
      b.failure = GetLastError();
      return;
    }
    b.sizeW = reinterpret_cast<decltype(b.sizeW)>(
        reinterpret_cast<void*>(GetProcAddress(dll, "GetFileVersionInfoSizeW")));
    b.infoW = reinterpret_cast<decltype(b.infoW)>(
        reinterpret_cast<void*>(GetProcAddress(dll, "GetFileVersionInfoW")));
    b.queryW = reinterpret_cast<decltype(b.queryW)>(
        reinterpret_cast<void*>(GetProcAddress(dll, "VerQueryValueW")));
    if (!b.sizeW || !b.infoW || !b.queryW) b.failure = GetLastError();
  });
  return b;
}

}  // namespace

base::Result<std::uint64_t> FileVersionInfoSize(const fs::path& executable) {
  const VersionBindings& v = versionDLL();
  if (v.failure != ERROR_SUCCESS)
    return base::Fail(base::Wrap(SystemError(v.failure), "load version.dll"));
  DWORD handle = 0;
  const DWORD size = v.sizeW(executable.wstring().c_str(), &handle);
  // Zero is this call's failure value, also for a file without a version resource, so the system's
  // error is passed on instead of a size of 0.
  if (size == 0) return base::Fail(SystemError(GetLastError()));
  return static_cast<std::uint64_t>(size);
}

// Expects the size obtained from FileVersionInfoSize. ChromiumFileVersion limits it to 1048576
// first, so the narrowing to DWORD loses nothing.
base::Result<std::optional<FixedFileVersion>> ReadFixedFileVersion(const fs::path& executable,
                                                                   std::uint64_t size) {
  const VersionBindings& v = versionDLL();
  if (v.failure != ERROR_SUCCESS)
    return base::Fail(base::Wrap(SystemError(v.failure), "load version.dll"));
  std::vector<BYTE> buf(static_cast<std::size_t>(size));
  if (!v.infoW(executable.wstring().c_str(), 0, static_cast<DWORD>(size), buf.data()))
    return base::Fail(SystemError(GetLastError()));
  void* block = nullptr;
  UINT len = 0;
  // The backslash asks for the root block, which holds the fixed information. The returned pointer
  // leads into buf, so the two version words are copied out before returning.
  if (!v.queryW(buf.data(), L"\\", &block, &len)) return base::Fail(SystemError(GetLastError()));
  // The fixed structure has 13 fields of 4 bytes, 52 in all. A shorter block is treated as holding
  // no valid version, not as a system error.
  if (!block || len < 52) return std::optional<FixedFileVersion>();
  const auto* info = static_cast<const VS_FIXEDFILEINFO*>(block);
  if (info->dwSignature != 0xFEEF04BD) return std::optional<FixedFileVersion>();
  return std::optional<FixedFileVersion>(
      FixedFileVersion{info->dwFileVersionMS, info->dwFileVersionLS});
}

}  // namespace lumrik::app::platform

namespace lumrik::app {

// Chromium keeps "lockfile" open for writing and shares it for reading only while it runs:
// an open for writing fails with a sharing violation exactly then.
bool BrowserHoldsProfile(const std::filesystem::path& user_data_dir) {
  const std::wstring path = (user_data_dir / "lockfile").wstring();
  // OPEN_EXISTING keeps the probe from creating the file it looks for, and the full sharing flags
  // let others open it while the handle exists.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    ::CloseHandle(h);
    // The file may remain after the browser has gone; being able to open it for writing is what
    // shows that the profile is free.
    return false;
  }
  const DWORD err = ::GetLastError();
  // A missing file or folder means no browser holds the profile. Any other error, including denied
  // access, counts as held.
  return err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND;
}

}  // namespace lumrik::app
