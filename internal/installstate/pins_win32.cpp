// Pins are handles that share no delete access; the protected directory check compares
// owner, control flags and every access entry with the expected descriptor.
#include <aclapi.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>
#include <windows.h>

#include <vector>

#include "base/sha256.hpp"
#include "base/text.hpp"
#include "base/win32_text.hpp"
#include "base/winpath.hpp"
#include "internal/installstate/installstate.hpp"
#include "internal/updatepayload/updatepayload.hpp"

namespace lumrik::installstate {

namespace {

using base::win32::Narrow;
using base::win32::SystemMessage;
using base::win32::Widen;

base::Error sysError(std::string_view op, std::string_view path, DWORD code) {
  return base::Errorf("{} {}: {}", op, path, SystemMessage(code));
}

// Listing access matters here: an open for attributes alone takes no part in Windows share checks,
// so it would not stop a rename or delete.
constexpr DWORD kDirectoryPinAccess = FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY;

// Backup semantics are needed to open a directory at all. The reparse flag opens a link or
// junction itself, so callers can see and refuse it.
HANDLE openDirectory(const std::string& path, DWORD access, DWORD share) {
  return CreateFileW(Widen(path).c_str(), access, share, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Lets a unique_ptr own memory that Windows functions return for LocalFree.
struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};

// Returns the SID of the process's user in text form. The SID points into the buffer, so the
// buffer has to live until the conversion is done.
base::Result<std::string> tokenUserSID() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
    return base::Fail(base::Error(SystemMessage(GetLastError())));
  // The starting size is only a first try; the loop grows the buffer to the size Windows asks for.
  std::vector<unsigned char> buffer(50);
  DWORD needed = 0;
  while (!GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()),
                              &needed)) {
    const DWORD code = GetLastError();
    // A retry makes sense only if more room was requested than was offered. Other errors, or a
    // request that would not enlarge the buffer, end the loop instead of repeating forever.
    if (code != ERROR_INSUFFICIENT_BUFFER || needed <= buffer.size()) {
      CloseHandle(token);
      return base::Fail(base::Error(SystemMessage(code)));
    }
    buffer.resize(needed);
  }
  CloseHandle(token);
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text))
    return base::Fail(base::Error(SystemMessage(GetLastError())));
  std::string sid = Narrow(text);
  LocalFree(text);
  return sid;
}

base::Result<std::string> knownFolder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &path);
  if (FAILED(hr)) {
    // The shell function requires this call after a failure too, and a null pointer is harmless to
    // it.
    CoTaskMemFree(path);
    return base::Fail(base::Error(SystemMessage(static_cast<DWORD>(hr))));
  }
  std::string out = Narrow(path);
  CoTaskMemFree(path);
  return out;
}

}  // namespace

namespace detail {

// The handle does not share delete access, so the directory cannot be renamed or removed while it
// is open. That is why the release carries no recheck function here, unlike on POSIX. share_write
// decides whether others may open the directory for writing.
base::Result<Release> OpenDirectoryPin(const std::string& path, bool share_write) {
  HANDLE h = openDirectory(path, kDirectoryPinAccess,
                           share_write ? FILE_SHARE_READ | FILE_SHARE_WRITE : FILE_SHARE_READ);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(sysError("open", path, GetLastError()));
  BY_HANDLE_FILE_INFORMATION info;
  // The attributes are read from the open handle, not from the path, so they describe the object
  // that will be held.
  if (!GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
      !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    CloseHandle(h);
    return base::Failf("cannot pin a reparse point or nondirectory");
  }
  return Release([h] { CloseHandle(h); });
}

// The guard is an open file inside dir that disappears with its handle.
base::Result<Release> CreateGuard(const std::string& dir, const std::string& name) {
  // CREATE_NEW fails if the name exists, so a guard has one holder. Delete-on-close leaves the
  // removal to the system, even if the process ends without running the release, and it is the
  // reason DELETE access is requested.
  HANDLE h = CreateFileW(
      Widen(base::winpath::Join({dir, name})).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
      FILE_SHARE_READ, nullptr, CREATE_NEW,
      FILE_FLAG_DELETE_ON_CLOSE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(base::Error(SystemMessage(GetLastError())));
  return Release([h] { CloseHandle(h); });
}

base::Result<> MakeDirectory(const std::string& path, unsigned) {
  // The mode is ignored: with null security attributes the new directory takes its access from the
  // parent. An existing entry of that name counts as success.
  if (CreateDirectoryW(Widen(path).c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS)
    return base::Ok();
  return base::Fail(sysError("mkdir", path, GetLastError()));
}

}  // namespace detail

// INVALID_HANDLE_VALUE marks a pin that holds nothing. The struct has no destructor, so closing is
// up to FilePin::Release.
struct FilePin::Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
};

FilePin::FilePin(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
FilePin::FilePin(FilePin&&) noexcept = default;
FilePin& FilePin::operator=(FilePin&& other) noexcept {
  // Assigning a pin to itself must not close its handle. For another pin, the current handle is
  // closed before the pointer is replaced, or it would leak.
  if (this != &other) {
    Release();
    handle_ = std::move(other.handle_);
  }
  return *this;
}
FilePin::~FilePin() { Release(); }

void FilePin::Release() {
  // The exchange marks the handle as gone before it is closed, so a later call or the destructor
  // finds nothing to do. A moved-from pin has a null handle_.
  if (handle_ && handle_->h != INVALID_HANDLE_VALUE)
    CloseHandle(std::exchange(handle_->h, INVALID_HANDLE_VALUE));
}

// Hashes the file through the pinned handle. PinFile shares neither write nor delete access, so a
// good answer stays true for as long as the pin is held.
base::Result<> FilePin::Verify(std::int64_t size, std::string_view digest) const {
  if (!handle_ || handle_->h == INVALID_HANDLE_VALUE)
    return base::Failf("invalid pinned executable");
  LARGE_INTEGER length;
  if (!GetFileSizeEx(handle_->h, &length) || length.QuadPart != size)
    return base::Failf("file size or type mismatch");
  LARGE_INTEGER zero{};
  // ReadFile moves the handle's own position. Without going back to the start, a second Verify
  // would read nothing and report a size mismatch.
  if (!SetFilePointerEx(handle_->h, zero, nullptr, FILE_BEGIN))
    return base::Fail(sysError("seek", "pinned file", GetLastError()));
  base::Sha256 hash;
  std::string buffer(1 << 16, '\0');
  std::int64_t total = 0;
  while (true) {
    DWORD n = 0;
    if (!ReadFile(handle_->h, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr))
      return base::Fail(sysError("read", "pinned file", GetLastError()));
    // A successful read of zero bytes is the end of the file.
    if (n == 0) break;
    hash.Update(std::string_view(buffer.data(), n));
    total += n;
  }
  if (total != size) return base::Failf("file size or type mismatch");
  // The digest may be written in either letter case.
  if (!base::text::EqualFoldASCII(hash.HexDigest(), digest))
    return base::Failf("file SHA256 mismatch");
  return base::Ok();
}

base::Result<> FilePin::StillAt(const std::string& path) const {
  // The pin shares no write or delete access, so the name cannot move to another file
  // while it is held; an open that fails means it already did.
  if (!handle_ || handle_->h == INVALID_HANDLE_VALUE)
    return base::Failf("invalid pinned executable");
  // Asking for attributes alone, with all sharing allowed, does not conflict with the pin. The
  // reparse flag makes a link at the path count as itself and so as another file.
  HANDLE h = CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Failf("pinned file {} was replaced", path);
  BY_HANDLE_FILE_INFORMATION a, b;
  // Two handles mean the same file when the volume serial number and both halves of the file index
  // agree. If either query fails, the answer is no.
  const bool same = GetFileInformationByHandle(h, &a) &&
                    GetFileInformationByHandle(handle_->h, &b) &&
                    a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
                    a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
  CloseHandle(h);
  if (!same) return base::Failf("pinned file {} was replaced", path);
  return base::Ok();
}

base::Result<FilePin> PinFile(const std::string& path) {
  // Only reading is shared, so this open fails while someone else has the file open for writing,
  // and later attempts to write, rename or delete it fail while the pin is held.
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(sysError("open", path, GetLastError()));
  BY_HANDLE_FILE_INFORMATION info;
  // 0x410 combines the reparse point (0x400) and directory (0x10) attributes; either bit is enough
  // to refuse.
  if (!GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & 0x410)) {
    CloseHandle(h);
    return base::Failf("invalid pinned executable");
  }
  auto handle = std::make_unique<FilePin::Handle>();
  handle->h = h;
  return FilePin(std::move(handle));
}

// Canonicalizes a path whose last elements may not exist yet: it climbs to the deepest element
// that opens, takes that one's final name from Windows and appends the rest. Same and the install
// root check depend on comparable spellings.
base::Result<std::string> CanonicalPath(const std::string& path) {
  wchar_t full[32768];
  const DWORD n = GetFullPathNameW(Widen(path).c_str(), 32768, full, nullptr);
  // Zero is a failure. A value at or above the buffer size is the length that would have been
  // needed, so the buffer is not usable then.
  if (n == 0 || n >= 32768) return base::Fail(sysError("abs", path, GetLastError()));
  std::string current = base::winpath::Clean(Narrow(std::wstring_view(full, n)));
  std::vector<std::string> rest;
  while (true) {
    // The access is limited to attributes and everything is shared, so files in use by others can
    // still be resolved.
    HANDLE h =
        CreateFileW(Widen(current).c_str(), FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      std::wstring buffer(32768, L'\0');
      const DWORD len = GetFinalPathNameByHandleW(h, buffer.data(), 32768, 0);
      // The error code is saved before CloseHandle can change it.
      const DWORD code = GetLastError();
      CloseHandle(h);
      if (len == 0 && code != ERROR_SUCCESS)
        return base::Fail(sysError("GetFinalPathNameByHandle", current, code));
      if (len == 0 || len >= 32768) return base::Failf("canonical Windows path exceeds limit");
      std::string out = Narrow(std::wstring_view(buffer.data(), len));
      // The final name comes with a "\\?\" prefix that ordinary paths lack. The UNC form must be
      // tested first because it starts with the same four characters: "\\?\UNC\srv\app" becomes
      // "\\srv\app", and "\\?\C:\app" becomes "C:\app".
      if (out.starts_with("\\\\?\\UNC\\"))
        out = "\\\\" + out.substr(8);
      else if (out.starts_with("\\\\?\\"))
        out = out.substr(4);
      std::vector<std::string> parts{out};
      // The missing names were stored leaf first. For C:\a\b\c with only C:\a present, rest is {c,
      // b}, and going backwards restores the order.
      for (auto it = rest.rbegin(); it != rest.rend(); ++it) parts.push_back(*it);
      return base::winpath::Clean(base::winpath::Join(parts));
    }
    const DWORD code = GetLastError();
    const std::string parent = base::winpath::Dir(current);
    // Only a missing file or path sends the search upward. At a root the parent equals the path
    // itself, and stopping there prevents an endless loop.
    if ((code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) || parent == current)
      return base::Fail(sysError("open", current, code));
    rest.push_back(base::winpath::Base(current));
    current = parent;
  }
}

// canonical should come from CanonicalPath, so that a short name or another spelling does not slip
// past the comparison.
base::Result<> ValidateSystemInstallRoot(const std::string& canonical) {
  wchar_t windows[MAX_PATH + 1];
  const UINT n = GetWindowsDirectoryW(windows, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return base::Fail(base::Error(SystemMessage(GetLastError())));
  const std::string windows_dir = Narrow(std::wstring_view(windows, n));
  // The Windows directory is closed at any depth, while the folders below are refused only as the
  // directory itself: Program Files is refused, a folder inside it is not.
  if (Same(canonical, windows_dir) || Child(windows_dir, canonical))
    return base::Failf("Windows directories cannot be product installations");
  for (REFKNOWNFOLDERID id : {std::cref(FOLDERID_ProgramFiles), std::cref(FOLDERID_ProgramFilesX86),
                              std::cref(FOLDERID_ProgramData), std::cref(FOLDERID_Profile)}) {
    auto folder = knownFolder(id);
    // A folder that Windows cannot report is skipped, so its absence does not fail the check.
    if (folder && Same(canonical, *folder))
      return base::Failf("a shared system/user root cannot be an installation directory");
  }
  return base::Ok();
}

base::Result<User> CurrentUser() {
  User user;
  user.SID = LUMRIK_TRY(tokenUserSID());
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
    return base::Fail(base::Error(SystemMessage(GetLastError())));
  // The session id has a fixed size, so it needs no growing buffer as the user SID does.
  DWORD session = 0, size = 0;
  const BOOL ok = GetTokenInformation(token, TokenSessionId, &session, sizeof session, &size);
  // Read before CloseHandle, which may replace the thread's last error.
  const DWORD code = GetLastError();
  CloseHandle(token);
  if (!ok) return base::Fail(base::Error(SystemMessage(code)));
  user.SessionID = session;
  user.LocalAppData = LUMRIK_TRY(knownFolder(FOLDERID_LocalAppData));
  return user;
}

namespace {

// The wanted state in SDDL: owner Administrators, a protected list that takes nothing from the
// parent, full access for SYSTEM and Administrators, and read and execute for the trustee and for
// the owner rights entry. Entries are compared by position, so their order here is part of the
// rule.
constexpr const wchar_t* kTemplate =
    L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;%ls)(A;OICI;FRFX;;;OW)";

using Descriptor = std::unique_ptr<void, LocalFreer>;

// Builds the descriptor to compare with. The SID is checked even for a shared folder, where the
// text AU (authenticated users) takes its place.
base::Result<Descriptor> expectedDescriptor(const std::string& sid, bool shared) {
  if (base::text::TrimSpace(sid).empty()) return base::Failf("protected update user SID is empty");
  PSID parsed = nullptr;
  // Parsing serves only as a test that the text is a SID before it goes into the template; the
  // parsed form is freed at once.
  if (!ConvertStringSidToSidW(Widen(sid).c_str(), &parsed))
    return base::Fail(base::Wrap(base::Error(SystemMessage(GetLastError())),
                                 "validate protected update user SID"));
  LocalFree(parsed);
  wchar_t sddl[512];
  // The widened string is a temporary that lives until this call returns, so its pointer is valid
  // here and must not be kept.
  _snwprintf(sddl, 512, kTemplate, shared ? L"AU" : Widen(sid).c_str());
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr))
    return base::Fail(base::Wrap(base::Error(SystemMessage(GetLastError())),
                                 "build protected update security descriptor"));
  return Descriptor(sd);
}

// Used for messages only, so a SID that cannot be converted becomes "?" instead of a second error.
std::string sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "?";
  std::string out = Narrow(text);
  LocalFree(text);
  return out;
}

// Requires equality, not just enough protection: an additional entry fails as surely as a missing
// one. Checks go from owner to control flags to single entries, and the first difference is
// reported.
base::Result<> compareDescriptors(PSECURITY_DESCRIPTOR actual, PSECURITY_DESCRIPTOR expected) {
  if (!actual || !expected || !IsValidSecurityDescriptor(actual) ||
      !IsValidSecurityDescriptor(expected))
    return base::Failf("security descriptor is invalid");
  PSID owner_a = nullptr, owner_e = nullptr;
  BOOL defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(actual, &owner_a, &defaulted) || !owner_a)
    return base::Failf("actual security descriptor owner is missing");
  if (!GetSecurityDescriptorOwner(expected, &owner_e, &defaulted) || !owner_e)
    return base::Failf("expected security descriptor owner is missing");
  if (!EqualSid(owner_a, owner_e))
    return base::Failf("security descriptor owner mismatch: got {}", sidText(owner_a));
  SECURITY_DESCRIPTOR_CONTROL ca = 0, ce = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(actual, &ca, &revision))
    return base::Fail(base::Wrap(base::Error(SystemMessage(GetLastError())),
                                 "read actual security descriptor control"));
  if (!GetSecurityDescriptorControl(expected, &ce, &revision))
    return base::Fail(base::Wrap(base::Error(SystemMessage(GetLastError())),
                                 "read expected security descriptor control"));
  // The mask drops 0x0100 and 0x0400, the two bits that record automatic inheritance of the access
  // list. They may differ between a stored and a freshly built descriptor; the others must match.
  if ((ca & 0xFAFF) != (ce & 0xFAFF))
    return base::Failf("security descriptor control mismatch: got {:#x}", ca);
  BOOL present = FALSE;
  PACL dacl_a = nullptr, dacl_e = nullptr;
  // A null list must be refused, because Windows treats it as full access for everyone.
  if (!GetSecurityDescriptorDacl(actual, &present, &dacl_a, &defaulted) || !present || !dacl_a)
    return base::Failf("actual security descriptor DACL is missing");
  if (!GetSecurityDescriptorDacl(expected, &present, &dacl_e, &defaulted) || !present || !dacl_e)
    return base::Failf("expected security descriptor DACL is missing");
  // With equal counts, one index can walk both lists in the loop below.
  if (dacl_a->AceCount != dacl_e->AceCount)
    return base::Failf("security descriptor ACE count mismatch: got {}, want {}", dacl_a->AceCount,
                       dacl_e->AceCount);
  for (DWORD i = 0; i < dacl_a->AceCount; ++i) {
    void* a = nullptr;
    void* e = nullptr;
    if (!GetAce(dacl_a, i, &a))
      return base::Fail(base::Wrap(base::Error(SystemMessage(GetLastError())),
                                   fmt::format("read actual security descriptor ACE {}", i)));
    if (!GetAce(dacl_e, i, &e))
      return base::Fail(base::Wrap(base::Error(SystemMessage(GetLastError())),
                                   fmt::format("read expected security descriptor ACE {}", i)));
    if (!a || !e) return base::Failf("security descriptor ACE {} is missing", i);
    auto* aa = static_cast<ACCESS_ALLOWED_ACE*>(a);
    auto* ee = static_cast<ACCESS_ALLOWED_ACE*>(e);
    // Entries are compared in order, so the same set in another order is a mismatch. The header is
    // compared before the SID is looked at.
    if (aa->Header.AceType != ee->Header.AceType || aa->Header.AceFlags != ee->Header.AceFlags ||
        aa->Header.AceSize != ee->Header.AceSize || aa->Mask != ee->Mask)
      return base::Failf("security descriptor ACE {} flags or mask mismatch", i);
    // SidStart is at this place only in the plain allow entry, so the type has to be settled
    // before the SID is read.
    if (aa->Header.AceType != ACCESS_ALLOWED_ACE_TYPE)
      return base::Failf("security descriptor ACE {} has unexpected type {}", i,
                         aa->Header.AceType);
    PSID sa = &aa->SidStart, se = &ee->SidStart;
    if (!IsValidSid(sa) || !IsValidSid(se) || !EqualSid(sa, se))
      return base::Failf("security descriptor ACE {} SID mismatch", i);
  }
  return base::Ok();
}

// Compares an open directory with the expected descriptor. Owner and protection are tested on
// their own first, which gives clearer messages than the general comparison.
base::Result<> verifySecurity(HANDLE h, PSECURITY_DESCRIPTOR expected) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc =
      GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                      &owner, nullptr, &dacl, nullptr, &sd);
  // This function returns its error code directly, so GetLastError is not used.
  if (rc != ERROR_SUCCESS)
    return base::Fail(base::Wrap(base::Error(SystemMessage(rc)), "read protected update security"));
  // owner and dacl point into this descriptor, so it has to stay alive until the function returns;
  // the holder frees it on each path out.
  Descriptor held(sd);
  if (!owner) return base::Failf("protected update directory owner is missing");
  unsigned char admins[SECURITY_MAX_SID_SIZE];
  DWORD admins_size = sizeof admins;
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &admins_size) ||
      !EqualSid(owner, admins))
    return base::Failf("protected update directory owner is not Builtin Administrators");
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(sd, &control, &revision))
    return base::Fail(base::Wrap(base::Error(SystemMessage(GetLastError())),
                                 "read protected update DACL control"));
  // An unprotected list could take in entries from the parent directory later, even if it matches
  // now.
  if (!(control & SE_DACL_PROTECTED))
    return base::Failf("protected update directory DACL is not protected");
  if (!dacl) return base::Failf("protected update directory DACL is missing");
  if (auto compared = compareDescriptors(sd, expected); !compared)
    return base::Fail(
        base::Wrap(compared.error(), "protected update directory ACL is not trusted"));
  return base::Ok();
}

}  // namespace

// Checks the directory through one handle, so type, owner and access list all belong to the same
// object even if the path changes meanwhile.
base::Result<> ValidateProtectedDirectory(const std::string& path) {
  LUMRIK_TRY(updatepayload::CheckPlainPath(path));
  // READ_CONTROL is needed to read owner and access list. Delete access is not shared, so the
  // directory stays in place during the check.
  HANDLE h =
      openDirectory(path, READ_CONTROL | kDirectoryPinAccess, FILE_SHARE_READ | FILE_SHARE_WRITE);
  if (h == INVALID_HANDLE_VALUE)
    return base::Fail(
        base::Wrap(base::Error(SystemMessage(GetLastError())), "open protected update directory"));
  // Closes the handle on every return below, including the early error returns.
  struct Closer {
    HANDLE h;
    ~Closer() { CloseHandle(h); }
  } closer{h};
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info))
    return base::Fail(base::Wrap(base::Error(SystemMessage(GetLastError())),
                                 "inspect protected update directory handle"));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return base::Failf("protected update directory must not be a reparse point");
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return base::Failf("protected update path must be a directory");
  const std::string sid = LUMRIK_TRY(tokenUserSID());
  const std::string last = base::winpath::Base(path);
  // These two names are meant for everyone and expect the authenticated users entry; another name
  // expects the current user's SID.
  const bool shared = last == ".lumrik-install" || last == ".lumrik-update";
  const Descriptor expected = LUMRIK_TRY(expectedDescriptor(sid, shared));
  auto first = verifySecurity(h, expected.get());
  // The update folder may also be secured for one user, so a failed shared comparison is followed
  // by one with the user's SID. That second result is then final, error included. If its
  // descriptor cannot be built, the first error is returned.
  if (!first && last == ".lumrik-update") {
    auto user_descriptor = expectedDescriptor(sid, false);
    if (user_descriptor) return verifySecurity(h, user_descriptor->get());
  }
  return first;
}

}  // namespace lumrik::installstate
