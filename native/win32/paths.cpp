// The plain path rule, directory pins, protected directories and the path commands.
// clang-format off: windows.h comes first, the other system headers rely on its types.
#include <windows.h>
// clang-format on

#include <cJSON.h>
#include <objbase.h>
#include <sddl.h>
#include <shlobj.h>

#include <cstring>

#include "native/win32/plugin.hpp"

namespace lumrik::native {

namespace {

// FILE_READ_DATA is what makes a pin hold: Windows applies share modes only to handles opened for
// data or delete access, so one opened for attributes alone would keep nobody out.
constexpr DWORD kPinAccess = FILE_READ_ATTRIBUTES | FILE_READ_DATA;
// The first flag is needed to open a directory at all. The second opens a link itself instead of
// its target, so that OpenCheckedDirectory can see and refuse it.
constexpr DWORD kDirectoryFlags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;

// INVALID_FILE_ATTRIBUTES has every bit set, so a test of the directory bit alone would take a
// missing path for a directory.
bool IsDirectoryAttributes(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Opens a directory handle and makes sure it is a directory and no reparse point.
HANDLE OpenCheckedDirectory(Call& call, const WString& path, DWORD share,
                            const char16_t* open_failure) {
  HANDLE h =
      CreateFileW(W(path), kPinAccess, share, nullptr, OPEN_EXISTING, kDirectoryFlags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    call.FailWindows(open_failure, GetLastError());
    return INVALID_HANDLE_VALUE;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    CloseHandle(h);
    call.Fail(u"Invalid directory handle");
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

bool IsUnderMutableRoot(WView path) {
  for (const WString& root : State().mutable_roots) {
    if (IsUnderRoot(path, root, FoldWindows)) return true;
  }
  return false;
}

// Pins a directory whose contents must stay changeable. A file held open inside keeps it
// non-empty, and Windows refuses to turn a non-empty directory into a junction; this makes up for
// the second handle sharing write access. Both handles go onto the pin stack, so a writable level
// uses two entries.
bool GuardWritableDirectory(Call& call, const WString& path) {
  if (!CheckLocalPath(call, path, false)) return false;
  Handle first(PinDirectoryHandle(call, path));
  if (!first.Valid()) return false;
  const auto guid = NewGuidText();
  if (!guid) {
    call.Fail(u"Create writable directory guard failed");
    return false;
  }
  const WString guard_path = GuardFilePath(path, *guid);
  // The longest guard path accepted has 1099 characters. No system call has failed here, so the
  // error code is supplied by hand.
  if (guard_path.size() >= 1100) {
    call.FailWindows(u"Create writable directory guard failed", ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  // CREATE_NEW never reuses an existing file. FILE_FLAG_DELETE_ON_CLOSE needs the DELETE access
  // and removes the guard once its handle is closed; without delete sharing, others cannot remove
  // or rename it before that.
  Handle guard(CreateFileW(
      W(guard_path), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr, CREATE_NEW,
      FILE_FLAG_DELETE_ON_CLOSE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN, nullptr));
  if (!guard.Valid()) {
    call.FailWindows(u"Create writable directory guard failed", GetLastError());
    return false;
  }
  // Opened while the first handle is still held, so there is no moment at which the directory is
  // unpinned. Once the first is reset, others may open the directory for writing, but still not
  // delete or rename it.
  Handle second(OpenCheckedDirectory(call, path, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     u"Pin writable directory failed"));
  first.Reset();
  if (!second.Valid()) return false;
  // PushPin closes a handle that it refuses. If the guard is refused, second is still owned here
  // and closes itself.
  return PushPin(call, guard.Release()) && PushPin(call, second.Release());
}

// Pins one existing level: writable where named and under a mutable root.
bool PinLevel(Call& call, const WString& level, const std::vector<WString>& writable) {
  bool named = false;
  for (const WString& w : writable) named = named || EqualFold(level, w, FoldWindows);
  if (named || IsUnderMutableRoot(level)) return GuardWritableDirectory(call, level);
  if (!CheckLocalPath(call, level, false)) return false;
  HANDLE h = PinDirectoryHandle(call, level);
  return h != INVALID_HANDLE_VALUE && PushPin(call, h);
}

bool ConvertDescriptor(const WString& text, PSECURITY_DESCRIPTOR& descriptor) {
  return ConvertStringSecurityDescriptorToSecurityDescriptorW(W(text), SDDL_REVISION_1, &descriptor,
                                                              nullptr) != 0;
}

struct LocalMemory {
  HLOCAL memory = nullptr;
  ~LocalMemory() { LocalFree(memory); }
};

// Compares the owner, the protected flag and the DACL. The lists must agree byte for byte, so the
// same entries in another order do not match. An unreadable descriptor also gives false; the call
// is not failed here, the commands do that.
bool MatchesProtectedDescriptor(const WString& path, const WString& access_list) {
  PSECURITY_DESCRIPTOR expected = nullptr;
  if (!ConvertDescriptor(access_list, expected)) return false;
  LocalMemory expected_memory{expected};
  const SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  DWORD needed = 0;
  GetFileSecurityW(W(path), what, nullptr, 0, &needed);
  if (needed == 0) return false;
  std::vector<unsigned char> actual_buffer(needed);
  auto* actual = static_cast<PSECURITY_DESCRIPTOR>(actual_buffer.data());
  if (!GetFileSecurityW(W(path), what, actual, needed, &needed)) return false;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  // The flag means that the directory takes no inherited entries from its parent; a matching list
  // without it would not be enough.
  if (!GetSecurityDescriptorControl(actual, &control, &revision) ||
      (control & SE_DACL_PROTECTED) == 0)
    return false;
  PSID actual_owner = nullptr, expected_owner = nullptr;
  BOOL defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(actual, &actual_owner, &defaulted) ||
      !GetSecurityDescriptorOwner(expected, &expected_owner, &defaulted) ||
      actual_owner == nullptr || expected_owner == nullptr ||
      !EqualSid(actual_owner, expected_owner)) {
    return false;
  }
  BOOL actual_present = FALSE, expected_present = FALSE;
  PACL actual_dacl = nullptr, expected_dacl = nullptr;
  if (!GetSecurityDescriptorDacl(actual, &actual_present, &actual_dacl, &defaulted) ||
      !GetSecurityDescriptorDacl(expected, &expected_present, &expected_dacl, &defaulted) ||
      !actual_present || !expected_present || actual_dacl == nullptr || expected_dacl == nullptr) {
    return false;
  }
  // Sizes are compared first, so that memcmp reads past the end of neither list.
  return actual_dacl->AclSize == expected_dacl->AclSize &&
         std::memcmp(actual_dacl, expected_dacl, actual_dacl->AclSize) == 0;
}

// The trustee goes into the access-list text: only "AU" or a real SID string may.
std::optional<WString> AccessListFor(Call& call, const WString& trustee) {
  auto text = ProtectedAccessList(trustee);
  if (text && trustee != u"AU") {
    PSID sid = nullptr;
    if (!ConvertStringSidToSidW(W(trustee), &sid)) {
      text.reset();
    } else {
      LocalFree(sid);
    }
  }
  if (!text) call.Fail(kInvalidTrustee);
  return text;
}

// The path field is left out both when there is no path and when it has no UTF-8 form, so a
// command that must report the second case tests the conversion itself.
cJSON* PathObject(const std::optional<WString>& path) {
  cJSON* object = cJSON_CreateObject();
  if (object == nullptr || !path) return object;
  if (const auto utf8 = WideToUtf8(*path)) cJSON_AddStringToObject(object, "path", utf8->c_str());
  return object;
}

}  // namespace

// Walks the levels of the path and refuses a reparse point at any of them, the last included. With
// missing_allowed a missing level is passed over, while other errors still fail the call. It keeps
// no handles, so commands that go on to work in the path pin it as well.
bool CheckLocalPath(Call& call, WView path, bool missing_allowed) {
  if (!PlainPathText(path)) {
    call.Fail(kExpectedPlainPath);
    return false;
  }
  for (std::size_t end : LevelEnds(path)) {
    const WString level(path.substr(0, end));
    const DWORD attributes = GetFileAttributesW(W(level));
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      const DWORD error = GetLastError();
      if (missing_allowed && IsMissing(error)) continue;
      call.FailWindows(u"Inspect path failed", error);
      return false;
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      call.Fail(u"Reparse points are not allowed");
      return false;
    }
  }
  return true;
}

// Shares reading only: while the handle is open, others cannot open the directory for writing, nor
// delete or rename it. The caller owns the handle.
HANDLE PinDirectoryHandle(Call& call, const WString& path) {
  return OpenCheckedDirectory(call, path, FILE_SHARE_READ, u"Pin directory failed");
}

// Takes over the handle in either case: it is kept on the stack, or closed when the stack is full.
// The caller must not close it afterwards.
bool PushPin(Call& call, HANDLE handle) {
  auto& pins = State().pins;
  if (pins.size() >= kMaxPins) {
    CloseHandle(handle);
    call.Fail(u"Too many directory handles");
    return false;
  }
  pins.push_back(handle);
  return true;
}

// Closes the newest pins first and leaves those below the given depth open, so a command can undo
// its own pins without touching earlier ones.
void ReleasePinsTo(std::size_t depth) {
  auto& pins = State().pins;
  while (pins.size() > depth) {
    CloseHandle(pins.back());
    pins.pop_back();
  }
}

void ReleaseAllPins() { ReleasePinsTo(0); }

PinScope::PinScope() : depth_(State().pins.size()) {}

std::optional<WString> NewGuidText() {
  GUID guid{};
  if (FAILED(CoCreateGuid(&guid))) return std::nullopt;
  // GUID text in braces has 38 characters, 39 with the terminator, so 40 suffice.
  wchar_t text[40] = {};
  if (StringFromGUID2(guid, text, 40) == 0) return std::nullopt;
  return FromW(text);
}

bool PinPathAncestors(Call& call, const WString& path) {
  return PinPathAncestors(call, path, {path});
}

bool PinPathAncestors(Call& call, const WString& path, const std::vector<WString>& writable) {
  if (!CheckLocalPath(call, path, true)) return false;
  for (std::size_t end : LevelEnds(path)) {
    const WString level = path.substr(0, end);
    if (!IsDirectoryAttributes(GetFileAttributesW(W(level)))) continue;
    if (!PinLevel(call, level, writable)) return false;
  }
  return true;
}

// The first call returns the size with the terminator, the second the length without it: 5 and
// then 4 for C:\a. A second result of needed or more means that the buffer no longer suffices, as
// after a change of the current directory.
std::optional<WString> FullPathOf(const WString& path) {
  const DWORD needed = GetFullPathNameW(W(path), 0, nullptr, nullptr);
  if (needed == 0) return std::nullopt;
  std::vector<wchar_t> buffer(needed);
  const DWORD n = GetFullPathNameW(W(path), needed, buffer.data(), nullptr);
  if (n == 0 || n >= needed) return std::nullopt;
  return FromW(buffer.data(), n);
}

std::optional<WString> PinFileDirectories(Call& call, const WString& path) {
  const auto made_full = FullPathOf(path);
  if (!made_full) return path;
  const WString& full = *made_full;
  const std::size_t root = VolumeRootLength(full);
  if (root == 0) {
    call.Fail(kExpectedPlainPath);
    return std::nullopt;
  }
  // Each level is opened and checked by its handle before the next is looked at, so the path
  // that was checked is the one that the command then opens.
  for (std::size_t end : LevelEnds(full, root)) {
    // The last level is the file that the command opens, so only the directories above it are
    // pinned: for C:\A\f.txt the loop stops at length 10, after C:\A has been pinned.
    if (end == full.size()) break;
    const WString level = full.substr(0, end);
    const DWORD attributes = GetFileAttributesW(W(level));
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      const DWORD error = GetLastError();
      if (IsMissing(error)) break;  // nothing below exists; the command's open says so
      call.FailWindows(u"Inspect path failed", error);
      return std::nullopt;
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      call.Fail(u"Reparse points are not allowed");
      return std::nullopt;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) break;
    HANDLE h = PinDirectoryHandle(call, level);
    if (h == INVALID_HANDLE_VALUE || !PushPin(call, h)) return std::nullopt;
  }
  return full;
}

std::optional<WString> FinalPathOf(HANDLE handle) {
  std::vector<wchar_t> buffer(32768);
  const DWORD n =
      GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n == 0 || n >= buffer.size()) return std::nullopt;
  const WString path = FromW(buffer.data(), n);
  // The UNC form must be tested first, as it also begins with the shorter prefix.
  // \\?\UNC\server\share loses 8 characters and gets two backslashes back, giving \\server\share;
  // \\?\C:\App just loses 4.
  if (path.starts_with(u"\\\\?\\UNC\\")) return u"\\\\" + path.substr(8);
  if (path.starts_with(u"\\\\?\\")) return path.substr(4);
  return path;
}

std::optional<WString> ResolveCanonicalPath(Call& call, const WString& path) {
  if (!CheckLocalPath(call, path, false)) return std::nullopt;
  Handle pin(PinDirectoryHandle(call, path));
  if (!pin.Valid()) return std::nullopt;
  std::vector<wchar_t> buffer(1024);
  const DWORD n = GetFinalPathNameByHandleW(pin.Get(), buffer.data(), 1024,
                                            FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  pin.Reset();
  // A length of 1024 or more means that the buffer was too small. It becomes an empty text here,
  // which the drive test then refuses. In \\?\C:\App that test finds the letter at index 4 and the
  // colon at 5.
  const WString result = n >= 1 && n <= 1023 ? FromW(buffer.data(), n) : WString();
  const bool drive =
      result.size() >= 6 && result.starts_with(u"\\\\?\\") && result[5] == u':' &&
      ((result[4] >= u'A' && result[4] <= u'Z') || (result[4] >= u'a' && result[4] <= u'z'));
  if (!drive) {
    call.Fail(u"Unsupported canonical installation path");
    return std::nullopt;
  }
  return result.substr(4);
}

}  // namespace lumrik::native

using namespace lumrik::native;

LUMRIK_COMMAND(PinPath) {
  RunCommand(capacity, top, extra, [](Call& call) {
    const WString path = call.Pop();
    auto& roots = State().mutable_roots;
    if (roots.size() >= kMaxMutableRoots) {
      call.Fail(u"Too many mutable roots");
      return;
    }
    // Checked before it is recorded: a root such as "C:" would make every later pin on the
    // drive writable, with a guard file in each of its levels.
    if (!CheckLocalPath(call, path, true)) return;
    // Recorded before pinning, so that PinPathAncestors already treats existing levels below this
    // root as writable.
    roots.push_back(path);
    PinPathAncestors(call, path);
  });
}

LUMRIK_COMMAND(MakeDirectory) {
  RunCommand(capacity, top, extra, [](Call& call) {
    const WString path = call.Pop();
    // Pins of earlier commands lie below this depth and stay. Those made here serve only while the
    // levels are created and are released on success and failure alike.
    const std::size_t depth = State().pins.size();
    if (CheckLocalPath(call, path, true)) {
      for (std::size_t end : LevelEnds(path)) {
        const WString level = path.substr(0, end);
        if (GetFileAttributesW(W(level)) == INVALID_FILE_ATTRIBUTES &&
            !CreateDirectoryW(W(level), nullptr)) {
          call.FailWindows(u"Create directory failed", GetLastError());
          break;
        }
        // Each level is pinned before the next one is created in it, so it cannot be exchanged in
        // between. Only the last level is named as writable.
        if (!PinLevel(call, level, {path})) break;
      }
    }
    ReleasePinsTo(depth);
  });
}

LUMRIK_COMMAND(CheckPath) {
  RunCommand(capacity, top, extra, [](Call& call) { CheckLocalPath(call, call.Pop(), true); });
}

LUMRIK_COMMAND(CheckProtectedDirectory) {
  RunCommand(capacity, top, extra, [](Call& call) {
    const WString directory = call.Pop(), trustee = call.Pop();
    const auto access_list = AccessListFor(call, trustee);
    if (!access_list || !CheckLocalPath(call, directory, false)) return;
    // MatchesProtectedDescriptor reads by path, so the pin keeps that path on the same directory
    // during the comparison.
    Handle pin(PinDirectoryHandle(call, directory));
    if (!pin.Valid()) return;
    if (!MatchesProtectedDescriptor(directory, *access_list))
      call.Fail(u"Protected directory ACL or owner mismatch");
  });
}

LUMRIK_COMMAND(SecureDirectory) {
  RunCommand(capacity, top, extra, [](Call& call) {
    const WString directory = call.Pop(), trustee = call.Pop();
    const auto access_list = AccessListFor(call, trustee);
    if (!access_list || !PinPathAncestors(call, directory)) return;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertDescriptor(*access_list, descriptor)) {
      call.FailWindows(u"Create security descriptor failed", GetLastError());
      return;
    }
    LocalMemory descriptor_memory{descriptor};
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
    // The descriptor is given at creation, so a new directory never exists with inherited rights.
    // One that already exists is not altered: it passes only if its owner and DACL match below.
    if (!CreateDirectoryW(W(directory), &attributes)) {
      const DWORD error = GetLastError();
      if (error != ERROR_ALREADY_EXISTS) {
        call.FailWindows(u"Create protected directory failed", error);
        return;
      }
    }
    if (!GuardWritableDirectory(call, directory)) return;
    if (!MatchesProtectedDescriptor(directory, *access_list))
      call.Fail(u"Protected directory ACL or owner mismatch");
  });
}

LUMRIK_COMMAND(CommonData) {
  RunCommand(capacity, top, extra, [](Call& call) {
    PWSTR folder = nullptr;
    std::optional<WString> path;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &folder)))
      path = FromW(folder);
    CoTaskMemFree(folder);
    // The conversion is tested here because PathObject leaves out a text that it cannot convert
    // without failing the call.
    if (!path || !WideToUtf8(*path)) {
      call.Fail(u"Resolve ProgramData failed");
      path.reset();
    }
    State().trees.SetNative(call, PathObject(path));
  });
}

LUMRIK_COMMAND(CanonicalPath) {
  RunCommand(capacity, top, extra, [](Call& call) {
    const auto path = ResolveCanonicalPath(call, call.Pop());
    if (path && !WideToUtf8(*path)) call.Fail(kInvalidUnicode);
    State().trees.SetNative(call, PathObject(path));
  });
}

LUMRIK_COMMAND(CheckRelativePath) {
  RunCommand(capacity, top, extra, [](Call& call) {
    // The check returns the text of its refusal; an empty one means that the path is accepted.
    const WString refusal = CheckRelativeComponentPath(call.Pop());
    if (!refusal.empty()) call.Fail(refusal);
  });
}
