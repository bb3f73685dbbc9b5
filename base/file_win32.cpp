// Windows: reparse points from the entry's own attributes, the protected access list from
// the process user's SID and LocalSystem's, and the final path of a handle from the
// system. Open files are C runtime descriptors over Win32 handles, as the archive's are.
#include <windows.h>
// windows.h first: the security headers and the CRT's descriptors build on it.
#include <aclapi.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <io.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "base/file.hpp"
#include "base/file_win32.hpp"
#include "base/win32_text.hpp"
#include "base/winpath.hpp"

namespace lumrik::base::file {

namespace win32 {

// With an empty path the text is just operation and message. The code must be a Win32 error value:
// it is stored under system_category, where NotFound compares it as one.
base::Error SystemFailure(std::string_view op, const std::string& path, DWORD code) {
  std::string where = path.empty() ? std::string(op) : fmt::format("{} {}", op, path);
  return base::Error(fmt::format("{}: {}", where, base::win32::SystemMessage(code)))
      .WithDetail(SystemError{std::error_code(static_cast<int>(code), std::system_category()),
                              std::string(op), path});
}

// Asks the token twice: the first call has no buffer and is expected to fail, leaving the needed
// size. Its result goes unchecked because a real failure shows up again in the second call. The
// SID lies inside that buffer, so it is copied out before the buffer goes.
base::Result<std::vector<unsigned char>> ProcessUserSID() {
  HandleCloser token;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token.h))
    return base::Fail(SystemFailure("open process token", "", ::GetLastError()));
  DWORD size = 0;
  ::GetTokenInformation(token.h, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (!::GetTokenInformation(token.h, TokenUser, buffer.data(), size, &size))
    return base::Fail(SystemFailure("query process user", "", ::GetLastError()));
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  if (!sid || !::IsValidSid(sid)) return base::Fail(base::Error("current user SID is unavailable"));
  const DWORD length = ::GetLengthSid(sid);
  std::vector<unsigned char> out(length);
  if (!::CopySid(length, out.data(), sid))
    return base::Fail(SystemFailure("copy process user", "", ::GetLastError()));
  return out;
}

}  // namespace win32

namespace {

using win32::HandleCloser;
using win32::SystemFailure;

// The handle is borrowed: the descriptor inside file owns it, so it must not be given to
// CloseHandle or a HandleCloser.
HANDLE handleOf(const File& file) {
  return reinterpret_cast<HANDLE>(::_get_osfhandle(file.Handle()));
}

// What a handle says of its file; any reparse point counts as a link, since none may be
// followed.
base::Result<FileInfo> infoOf(HANDLE h, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION data{};
  if (!::GetFileInformationByHandle(h, &data))
    return base::Fail(SystemFailure("stat", path, ::GetLastError()));
  FileInfo info;
  // The reparse test comes first because a junction or directory link carries the directory
  // attribute as well and would otherwise pass for a plain directory.
  if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    info.kind = EntryKind::Link;
  else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    info.kind = EntryKind::Directory;
  else if (::GetFileType(h) == FILE_TYPE_DISK && !(data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE))
    info.kind = EntryKind::Regular;
  else
    info.kind = EntryKind::Other;
  info.device = data.dwVolumeSerialNumber;
  // High 1 and low 2 give 0x100000002. The high half is widened before the shift, since shifting a
  // 32-bit value by 32 is undefined.
  info.index = (static_cast<std::uint64_t>(data.nFileIndexHigh) << 32) | data.nFileIndexLow;
  info.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) |
                                        data.nFileSizeLow);
  return info;
}

// Takes over h whatever happens: on success the descriptor owns it, on failure it is closed here,
// so callers must not close it. Binary mode keeps the C runtime from translating line ends.
base::Result<File> adopt(HANDLE h, const std::string& path, int flags) {
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    return base::Fail(SystemFailure("open", path, ERROR_TOO_MANY_OPEN_FILES));
  }
  return File(fd, path);
}

// The system's answer for a call that reports the length it needs: 512 units first,
// then the reported length plus one while the answer does not fit.
template <class Call>
base::Result<std::wstring> growingCall(Call call, std::string_view op, const std::string& path) {
  std::wstring buf(512, L'\0');
  while (true) {
    ::SetLastError(ERROR_SUCCESS);
    // The call returns the length without terminator when the text fits and the needed size when
    // it does not. For a need of 600 units the first round returns 600, the buffer becomes 601,
    // and the second returns 599 and ends. It loops because the answer may grow between calls.
    DWORD n = call(buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      // The last error was cleared before the call, so a failure that sets none is told apart here
      // and reported by op alone.
      DWORD code = ::GetLastError();
      if (code == ERROR_SUCCESS) return base::Fail(base::Error(std::string(op)));
      return base::Fail(SystemFailure(op, path, code));
    }
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.assign(static_cast<std::size_t>(n) + 1, L'\0');
  }
}

}  // namespace

// A malformed name counts as not found, since no entry can have it. Codes of another category go
// through the portable condition, as their numbers are not Win32 errors.
bool SystemError::NotFound() const {
  if (code.category() != std::system_category())
    return code == std::errc::no_such_file_or_directory;
  const int c = code.value();
  return c == ERROR_FILE_NOT_FOUND || c == ERROR_PATH_NOT_FOUND || c == ERROR_INVALID_NAME ||
         c == ERROR_BAD_NETPATH;
}

// A missing entry is a success holding an empty optional. The entry is opened as itself and not
// through a link, and backup semantics are what allow a directory to be opened at all.
base::Result<std::optional<FileInfo>> InspectEntry(const std::string& path) {
  HandleCloser h(::CreateFileW(base::win32::Widen(path).c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (h.h == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
      return std::optional<FileInfo>();
    return base::Fail(SystemFailure("lstat", path, code));
  }
  return std::optional<FileInfo>(LUMRIK_TRY(infoOf(h.h, path)));
}

// Unless info already says Link, the path is asked again, so the answer tells what stands there
// now, which may differ from what info recorded.
base::Result<bool> PathEntryIsReparsePoint(const std::string& path, const FileInfo& info) {
  if (info.kind == EntryKind::Link) return true;
  DWORD attributes = ::GetFileAttributesW(base::win32::Widen(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES)
    return base::Fail(SystemFailure("GetFileAttributes", path, ::GetLastError()));
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

base::Result<std::string> AbsolutePath(std::string_view path) {
  const std::wstring wide = base::win32::Widen(path);
  auto full = LUMRIK_TRY(
      growingCall([&](wchar_t* buf,
                      DWORD size) { return ::GetFullPathNameW(wide.c_str(), size, buf, nullptr); },
                  "resolve full path", std::string(path)));
  return base::winpath::Clean(base::win32::Narrow(full));
}

bool SamePathText(std::string_view a, std::string_view b) { return base::winpath::EqualFold(a, b); }

base::Result<> CloseDescriptor(int fd, const std::string& path) {
  if (::_close(fd) != 0) return base::Fail(SystemFailure("close", path, ERROR_INVALID_HANDLE));
  return {};
}

base::Result<> File::Write(std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // WriteFile takes a 32-bit length, so a piece is at most 1 GiB: 2.5 GiB go out as 1, 1 and 0.5
    // GiB if each piece is taken whole.
    DWORD piece = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
    DWORD wrote = 0;
    if (!::WriteFile(handleOf(*this), data.data() + done, piece, &wrote, nullptr))
      return base::Fail(SystemFailure("write", path_, ::GetLastError()));
    // A successful call that took nothing would otherwise repeat forever.
    if (wrote == 0) return base::Fail(base::Error("short write"));
    done += wrote;
  }
  return {};
}

// Reads on from the current position up to max bytes or the end of the file, so a result of
// exactly max does not tell whether more follows. On an error the bytes read so far are dropped.
base::Result<std::string> File::ReadUpTo(std::size_t max) {
  std::string out;
  std::array<char, 65536> buf;
  while (out.size() < max) {
    DWORD want = static_cast<DWORD>(std::min(buf.size(), max - out.size()));
    DWORD got = 0;
    if (!::ReadFile(handleOf(*this), buf.data(), want, &got, nullptr)) {
      DWORD code = ::GetLastError();
      if (code == ERROR_HANDLE_EOF) break;
      return base::Fail(SystemFailure("read", path_, code));
    }
    if (got == 0) break;
    out.append(buf.data(), got);
  }
  return out;
}

// FlushFileBuffers needs a handle with write access, so this fails for a file from OpenNoFollow.
base::Result<> File::Flush() {
  if (!::FlushFileBuffers(handleOf(*this)))
    return base::Fail(SystemFailure("sync", path_, ::GetLastError()));
  return {};
}

base::Result<FileInfo> File::Info() const { return infoOf(handleOf(*this), path_); }

base::Result<File> CreateTemporaryFile(const std::string& dir, std::string_view prefix,
                                       std::string_view suffix) {
  // CREATE_NEW refuses a name that is taken, so an existing file is never opened or overwritten.
  // Only that refusal leads to another try, and the 101st one is returned as the error.
  for (int attempt = 0;; ++attempt) {
    std::string path = base::winpath::Join({dir, TemporaryFileName(prefix, suffix)});
    // Reading the file's information back is part of protecting it.
    HANDLE h = ::CreateFileW(base::win32::Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE) return adopt(h, path, _O_RDWR);
    DWORD code = ::GetLastError();
    if ((code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) || attempt >= 100)
      return base::Fail(SystemFailure("open", path, code));
  }
}

base::Result<> CreateDirectories(const std::string& dir, unsigned) {
  // New directories take the access list they inherit; the files inside are protected.
  std::vector<std::string> missing;
  // Walks up until something exists. For C:\a\b\c with only C:\a there, missing becomes C:\a\b\c,
  // then C:\a\b.
  for (std::string p = base::winpath::Clean(dir);; p = base::winpath::Dir(p)) {
    if (::GetFileAttributesW(base::win32::Widen(p).c_str()) != INVALID_FILE_ATTRIBUTES) break;
    DWORD code = ::GetLastError();
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND)
      return base::Fail(SystemFailure("mkdir", p, code));
    missing.push_back(p);
    // Stops at a root, whose parent is the root itself; a missing drive would otherwise loop
    // forever.
    if (base::winpath::Dir(p) == p) break;
  }
  // Parents come last in missing, so it is walked backwards. Another process may create a
  // directory in the meantime, so finding it already there is accepted.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (!::CreateDirectoryW(base::win32::Widen(*it).c_str(), nullptr) &&
        ::GetLastError() != ERROR_ALREADY_EXISTS)
      return base::Fail(SystemFailure("mkdir", *it, ::GetLastError()));
  // The walk stops at any existing entry, even a file, so dir itself is looked at once more and
  // must be a directory.
  DWORD attributes = ::GetFileAttributesW(base::win32::Widen(dir).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES)
    return base::Fail(SystemFailure("mkdir", dir, ::GetLastError()));
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
    return base::Fail(SystemFailure("mkdir", dir, ERROR_DIRECTORY));
  return {};
}

// Apart from errors, a missing directory gives an empty optional and an existing one without
// entries an empty list. The order is whatever the system delivers.
base::Result<std::optional<std::vector<std::string>>> ListDirectoryNames(const std::string& dir) {
  WIN32_FIND_DATAW found{};
  HANDLE h = ::FindFirstFileW(base::win32::Widen(base::winpath::Join({dir, "*"})).c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    if (code == ERROR_PATH_NOT_FOUND) return std::optional<std::vector<std::string>>();
    if (code == ERROR_FILE_NOT_FOUND)
      return std::optional<std::vector<std::string>>(std::vector<std::string>{});
    return base::Fail(SystemFailure("open", dir, code));
  }
  std::unique_ptr<void, decltype(&::FindClose)> closer(h, &::FindClose);
  std::vector<std::string> names;
  do {
    std::string name = base::win32::Narrow(found.cFileName);
    if (name != "." && name != "..") names.push_back(std::move(name));
  } while (::FindNextFileW(h, &found));
  // FindNextFileW returns false both at the end and on a failure. Only the last error tells which,
  // so a listing cut short is not returned as complete.
  DWORD code = ::GetLastError();
  if (code != ERROR_NO_MORE_FILES) return base::Fail(SystemFailure("readdir", dir, code));
  return std::optional<std::vector<std::string>>(std::move(names));
}

// An entry already gone counts as success, so a second call does not fail.
base::Result<> RemoveFile(const std::string& path) {
  if (!::DeleteFileW(base::win32::Widen(path).c_str())) {
    DWORD code = ::GetLastError();
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND)
      return base::Fail(SystemFailure("remove", path, code));
  }
  return {};
}

// Replaces the access list with one that grants full control to the process user and LocalSystem
// alone. The file must be open and its path must still name the same file.
base::Result<> ProtectFile(File& file) {
  if (!file.IsOpen()) return base::Fail(base::Error("profile sync file is unavailable"));
  // A second handle on the name itself, not through a reparse point planted there.
  HandleCloser byName(::CreateFileW(
      base::win32::Widen(file.Path()).c_str(), READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
      FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL, nullptr));
  if (byName.h == INVALID_HANDLE_VALUE)
    return base::Fail(SystemFailure("open", file.Path(), ::GetLastError()));
  BY_HANDLE_FILE_INFORMATION own{}, named{};
  if (!::GetFileInformationByHandle(handleOf(file), &own) ||
      !::GetFileInformationByHandle(byName.h, &named))
    return base::Fail(SystemFailure("stat", file.Path(), ::GetLastError()));
  // Volume serial and file index together identify a file. If the name now belongs to another one,
  // the new access list would land there, so it stops here.
  if ((named.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
      named.dwVolumeSerialNumber != own.dwVolumeSerialNumber ||
      named.nFileIndexHigh != own.nFileIndexHigh || named.nFileIndexLow != own.nFileIndexLow)
    return base::Fail(base::Error("profile sync file identity changed"));

  auto user = LUMRIK_TRY(win32::ProcessUserSID());
  std::array<unsigned char, SECURITY_MAX_SID_SIZE> system{};
  DWORD systemSize = system.size();
  if (!::CreateWellKnownSid(WinLocalSystemSid, nullptr, system.data(), &systemSize))
    return base::Fail(SystemFailure("make LocalSystem identity", "", ::GetLastError()));

  std::array<EXPLICIT_ACCESSW, 2> entries{};
  for (auto& e : entries) {
    e.grfAccessPermissions = GENERIC_ALL;
    e.grfAccessMode = SET_ACCESS;
    e.grfInheritance = NO_INHERITANCE;
    e.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  }
  entries[0].Trustee.TrusteeType = TRUSTEE_IS_USER;
  // With TRUSTEE_IS_SID this field holds a pointer to a SID, not text. It points into user and
  // system, which must outlive the SetEntriesInAclW call.
  entries[0].Trustee.ptstrName = reinterpret_cast<LPWSTR>(user.data());
  entries[1].Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  entries[1].Trustee.ptstrName = reinterpret_cast<LPWSTR>(system.data());
  PACL acl = nullptr;
  // No old list is passed, so the new one holds just these two entries.
  DWORD status = ::SetEntriesInAclW(entries.size(), entries.data(), nullptr, &acl);
  if (status != ERROR_SUCCESS)
    return base::Fail(SystemFailure("build access list for", file.Path(), status));
  std::unique_ptr<void, decltype(&::LocalFree)> freeACL(acl, &::LocalFree);
  // The protected flag cuts inheritance; without it the parent directory's inheritable entries
  // would be added to the two set here.
  status = ::SetSecurityInfo(byName.h, SE_FILE_OBJECT,
                             DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                             nullptr, nullptr, acl, nullptr);
  if (status != ERROR_SUCCESS)
    return base::Fail(SystemFailure("set access list of", file.Path(), status));
  return {};
}

// A link at path does not fail the open: the handle is then on the link itself and Info reports
// EntryKind::Link. A directory does fail, as backup semantics are not asked for.
base::Result<File> OpenNoFollow(const std::string& path) {
  // Shared for reading only: nobody writes, moves or deletes the file while it is read.
  HANDLE h = ::CreateFileW(
      base::win32::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
      FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(SystemFailure("open", path, ::GetLastError()));
  return adopt(h, path, _O_RDONLY);
}

// Sharing mode 0 keeps others from opening the file for reading, writing or deletion until it is
// closed. An existing entry is an error.
base::Result<File> CreateNewFile(const std::string& path) {
  HANDLE h = ::CreateFileW(base::win32::Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(SystemFailure("open", path, ::GetLastError()));
  return adopt(h, path, _O_WRONLY);
}

base::Result<std::string> FinalHandlePath(const File& file) {
  HANDLE h = handleOf(file);
  auto final = LUMRIK_TRY(growingCall(
      [&](wchar_t* buf, DWORD size) { return ::GetFinalPathNameByHandleW(h, buf, size, 0); },
      "resolve final path of", file.Path()));
  return base::win32::Narrow(final);
}

// Expands short names, such as C:\PROGRA~1 to C:\Program Files, by looking at the disk, so the
// path must exist. Links in it are not resolved at this step.
base::Result<std::string> CanonicalPath(std::string_view path) {
  const std::wstring wide = base::win32::Widen(path);
  auto longer = LUMRIK_TRY(growingCall(
      [&](wchar_t* buf, DWORD size) { return ::GetLongPathNameW(wide.c_str(), buf, size); },
      "resolve Windows long path", std::string(path)));
  return NormalizeFinalWindowsPath(base::win32::Narrow(longer));
}

base::Result<bool> EntryOwnedByProcessUser(const std::string& path) {
  // Opened as itself, so a reparse point's own owner is read and never its target's.
  HandleCloser entry;
  entry.h =
      ::CreateFileW(base::win32::Widen(path).c_str(), READ_CONTROL,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (entry.h == INVALID_HANDLE_VALUE)
    return base::Fail(SystemFailure("inspect", path, ::GetLastError()));
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD status = ::GetSecurityInfo(entry.h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                         &owner, nullptr, nullptr, nullptr, &descriptor);
  if (status != ERROR_SUCCESS) return base::Fail(SystemFailure("read owner of", path, status));
  // owner points into the descriptor, so the descriptor has to stay allocated until EqualSid has
  // run.
  std::unique_ptr<void, decltype(&::LocalFree)> freeDescriptor(descriptor, &::LocalFree);
  auto user = LUMRIK_TRY(win32::ProcessUserSID());
  return owner != nullptr && ::EqualSid(owner, user.data()) != FALSE;
}

}  // namespace lumrik::base::file
