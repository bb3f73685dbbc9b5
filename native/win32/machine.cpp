// The maintenance lock, user and machine commands.
// clang-format off: windows.h comes first, the other system headers rely on its types.
#include <windows.h>
// clang-format on

#include <cJSON.h>
#include <objbase.h>
#include <sddl.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include "native/win32/plugin.hpp"

namespace lumrik::native {

namespace {

// A mutex belongs to the thread that waited for it, and a plug-in call may run on a thread that
// soon ends, so this thread exists only to own the mutex. It reports through taken and ready, then
// sleeps until release is set. The LockThread belongs to the starter and must outlive this
// function.
DWORD WINAPI HoldMaintenanceMutex(void* parameter) {
  auto* lock = static_cast<LockThread*>(parameter);
  HANDLE mutex =
      CreateMutexExW(&lock->attributes, W(lock->name), 0, SYNCHRONIZE | MUTEX_MODIFY_STATE);
  if (mutex != nullptr) {
    // Waits zero milliseconds, so a mutex held elsewhere is reported at once instead of blocking
    // the installer. WAIT_ABANDONED means that the last owner ended without releasing it;
    // ownership has still passed to this thread, so it counts as taken.
    const DWORD wait = WaitForSingleObject(mutex, 0);
    lock->taken = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
    if (!lock->taken) CloseHandle(mutex);
  }
  SetEvent(lock->ready.Get());
  if (!lock->taken) return 0;
  WaitForSingleObject(lock->release.Get(), INFINITE);
  ReleaseMutex(mutex);
  CloseHandle(mutex);
  return 0;
}

// Derives the mutex name from scope and directory, so that two installers working on the same pair
// meet at one name, then starts the thread that holds it. On success the lock lives in State()
// until ReleaseMaintenanceLock; on failure the local lock is dropped.
void TakeMaintenanceLock(Call& call, const WString& scope, const WString& directory) {
  NativeState& state = State();
  if (state.lock) {
    call.Fail(u"Maintenance lock already held");
    return;
  }
  auto canonical = ResolveCanonicalPath(call, directory);
  if (!canonical) return;
  // Lower case makes spellings that differ only in case give the same digest: C:\App and c:\app
  // are both hashed as c:\app.
  CharLowerBuffW(reinterpret_cast<wchar_t*>(canonical->data()),
                 static_cast<DWORD>(canonical->size()));
  const auto scope_utf8 = call.ToUtf8(scope);
  const auto path_utf8 = call.ToUtf8(*canonical);
  if (!scope_utf8 || !path_utf8) return;
  const auto digest = Sha256Hex(MaintenanceDigestInput(*scope_utf8, *path_utf8));
  if (!digest) {
    call.Fail(u"Maintenance lock hash failed");
    return;
  }
  auto lock = std::make_unique<LockThread>();
  lock->name = MaintenanceMutexName(*digest);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          W(WString(kMaintenanceMutexSecurity)), SDDL_REVISION_1, &descriptor, nullptr)) {
    call.FailWindows(u"Mutex descriptor failed", GetLastError());
    return;
  }
  // The descriptor is only borrowed. It must stay allocated until the thread has created the
  // mutex, so it is freed after the wait below.
  lock->attributes = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  lock->ready = Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  lock->release = Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // The holding thread runs library code until Close: keep the library mapped for it.
  HMODULE pinned = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(&HoldMaintenanceMutex), &pinned);
  if (lock->ready.Valid() && lock->release.Valid()) {
    lock->thread = Handle(CreateThread(nullptr, 0, &HoldMaintenanceMutex, lock.get(), 0, nullptr));
  }
  if (!lock->thread.Valid()) {
    LocalFree(descriptor);
    call.FailWindows(u"Start maintenance lock failed", GetLastError());
    return;
  }
  // Waits for either handle, so a thread that ended without setting ready would not leave this
  // call hanging.
  const HANDLE waits[2] = {lock->ready.Get(), lock->thread.Get()};
  WaitForMultipleObjects(2, waits, FALSE, INFINITE);
  LocalFree(descriptor);
  lock->attributes.lpSecurityDescriptor = nullptr;
  if (!lock->taken) {
    // The thread still reads taken after it has set ready, so it must have ended before the return
    // frees the lock.
    WaitForSingleObject(lock->thread.Get(), INFINITE);
    call.Fail(u"Another installation, update or uninstall is active");
    return;
  }
  state.lock = std::move(lock);
}

// Gives nullopt both when the folder is unknown and when its path has no UTF-8 form. CoTaskMemFree
// runs after a failed lookup too and accepts null.
std::optional<std::string> KnownFolderUtf8(REFKNOWNFOLDERID id) {
  PWSTR folder = nullptr;
  std::optional<std::string> out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &folder))) out = WideToUtf8(FromW(folder));
  CoTaskMemFree(folder);
  return out;
}

// Fields are added only once every lookup has succeeded, so after a failed one the object is empty
// rather than half filled. The caller takes over the object.
cJSON* InstallationUser(Call& call) {
  cJSON* object = cJSON_CreateObject();
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    call.FailWindows(u"Read installation user failed", GetLastError());
    return object;
  }
  Handle token(raw);
  alignas(8) unsigned char buffer[1024];
  DWORD needed = 0;
  DWORD session = 0;
  wchar_t* sid_text = nullptr;
  if (!GetTokenInformation(token.Get(), TokenUser, buffer, sizeof(buffer), &needed) ||
      !GetTokenInformation(token.Get(), TokenSessionId, &session, sizeof(session), &needed) ||
      !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid_text)) {
    call.FailWindows(u"Read installation user failed", GetLastError());
    return object;
  }
  const WString sid = FromW(sid_text);
  LocalFree(sid_text);
  const auto local_app_data = KnownFolderUtf8(FOLDERID_LocalAppData);
  const auto desktop = KnownFolderUtf8(FOLDERID_Desktop);
  const auto programs = KnownFolderUtf8(FOLDERID_Programs);
  const auto sid_utf8 = WideToUtf8(sid);
  if (!local_app_data || !desktop || !programs || !sid_utf8) {
    call.Fail(u"Resolve installation user folders failed");
    return object;
  }
  cJSON_AddStringToObject(object, "sid", sid_utf8->c_str());
  cJSON_AddStringToObject(object, "local_app_data", local_app_data->c_str());
  cJSON_AddStringToObject(object, "desktop", desktop->c_str());
  cJSON_AddStringToObject(object, "programs", programs->c_str());
  cJSON_AddNumberToObject(object, "session_id", static_cast<double>(session));
  return object;
}

WString WithoutTrailingSeparators(WString path) {
  while (!path.empty() && path.back() == u'\\') path.pop_back();
  return path;
}

// The entry's final path, as the volume stores it (long names, links resolved).
std::optional<WString> FinalPath(const WString& path, bool directory) {
  // Asks for attributes only and shares everything, so that a program file can be opened while it
  // runs. Directories need FILE_FLAG_BACKUP_SEMANTICS to be opened at all.
  Handle h(CreateFileW(W(path), FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, directory ? FILE_FLAG_BACKUP_SEMANTICS : 0, nullptr));
  if (!h.Valid()) return std::nullopt;
  return FinalPathOf(h.Get());
}

// The spellings that a path is compared by: as the system makes it full ("/" becomes "\",
// dots resolved) and as its final path; without trailing separators. One directory can be
// written in many ways (short names, a trailing "\", "/"), and an installer that missed a
// running client would replace files that are in use.
std::vector<WString> Spellings(const WString& path, bool directory) {
  std::vector<WString> out;
  if (path.empty()) return out;
  out.push_back(WithoutTrailingSeparators(path));
  if (const auto full = FullPathOf(path)) out.push_back(WithoutTrailingSeparators(*full));
  if (const auto final_path = FinalPath(path, directory))
    out.push_back(WithoutTrailingSeparators(*final_path));
  return out;
}

// True if a spelling of the image lies below a spelling of the directory. The character after the
// prefix must be a separator: for C:\App, C:\App\client.exe matches because index 6 is a
// backslash, while C:\App2\client.exe has a 2 there. An empty directory matches nothing.
bool RunsFrom(const std::vector<WString>& image, const std::vector<WString>& directory) {
  for (const WString& i : image) {
    for (const WString& d : directory) {
      if (!d.empty() && i.size() > d.size() && StartsWithFold(i, d, FoldWindows) &&
          i[d.size()] == u'\\')
        return true;
    }
  }
  return false;
}

// Fails the call if a client process runs from either directory. Processes are picked by image
// name first, and only those are opened to learn their full path. The loop ends at the first
// failure.
void CheckClientProcesses(Call& call, const WString& first_text, const WString& second_text) {
  const std::vector<WString> first = Spellings(first_text, true);
  const std::vector<WString> second = Spellings(second_text, true);
  Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.Valid()) {
    call.FailWindows(u"Enumerate processes failed", GetLastError());
    return;
  }
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  std::vector<wchar_t> image(32768);
  for (BOOL more = Process32FirstW(snapshot.Get(), &entry); more && !call.Failed();
       more = Process32NextW(snapshot.Get(), &entry)) {
    if (!IsClientImage(FromW(entry.szExeFile))) continue;
    Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
    if (!process.Valid()) {
      call.Fail(u"A client process cannot be inspected");
      return;
    }
    // In and out: the call replaces the capacity with the length it wrote, so it is set to 32768
    // again for each process.
    DWORD size = static_cast<DWORD>(image.size());
    if (QueryFullProcessImageNameW(process.Get(), 0, image.data(), &size)) {
      const std::vector<WString> path = Spellings(FromW(image.data(), size), false);
      if (RunsFrom(path, first) || RunsFrom(path, second))
        call.Fail(u"Client or browser processes are still running");
    } else if (const DWORD error = GetLastError(); error != ERROR_INVALID_PARAMETER) {
      call.FailWindows(u"Inspect client process failed", error);
    }
  }
}

// Free space of the directory's volume, asked of the nearest level that exists: the
// installer checks space before it creates the installation directory.
void CheckSpace(Call& call, const WString& directory, const WString& count) {
  ULARGE_INTEGER available{};
  bool known = false;
  for (const WString& candidate :
       directory.empty() ? std::vector<WString>() : SelfAndAncestors(directory)) {
    if (GetDiskFreeSpaceExW(W(candidate), &available, nullptr, nullptr)) {
      known = true;
      break;
    }
    // Only a missing level moves on to the next candidate. Another error ends the search with
    // known still false, and the call fails as it does for an empty directory.
    if (!IsMissing(GetLastError())) break;
  }
  // A negative count turns into a huge unsigned number, -1 into 18446744073709551615, and so is
  // refused for lack of space.
  const auto needed = static_cast<std::uint64_t>(ReadLenientInt64(count));
  if (!known || available.QuadPart < needed) call.Fail(u"Not enough free disk space");
}

}  // namespace

// The order matters: the thread is told to let go, then awaited, and only then is the LockThread
// freed, because the thread uses it until it ends. Without a lock this does nothing, so it may be
// called again.
void ReleaseMaintenanceLock() {
  NativeState& state = State();
  if (!state.lock) return;
  SetEvent(state.lock->release.Get());
  WaitForSingleObject(state.lock->thread.Get(), INFINITE);
  state.lock.reset();
}

}  // namespace lumrik::native

using namespace lumrik::native;

LUMRIK_COMMAND(Lock) {
  RunCommand(capacity, top, extra, [](Call& call) {
    const WString scope = call.Pop(), directory = call.Pop();
    TakeMaintenanceLock(call, scope, directory);
  });
}

LUMRIK_COMMAND(IsElevated) {
  RunCommand(capacity, top, extra, [](Call& call) {
    bool elevated = false;
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
      call.FailWindows(u"Read token failed", GetLastError());
    } else {
      Handle token(raw);
      TOKEN_ELEVATION elevation{};
      DWORD needed = 0;
      if (!GetTokenInformation(token.Get(), TokenElevation, &elevation, sizeof(elevation),
                               &needed)) {
        call.FailWindows(u"Inspect token elevation failed", GetLastError());
      } else {
        elevated = elevation.TokenIsElevated != 0;
      }
    }
    // Reached on every path: when the token cannot be read, the answer is false beside the
    // reported failure.
    call.Push(elevated ? u"true" : u"false");
  });
}

LUMRIK_COMMAND(InitUser) {
  RunCommand(capacity, top, extra,
             [](Call& call) { State().trees.SetNative(call, InstallationUser(call)); });
}

LUMRIK_COMMAND(SignalEvent) {
  RunCommand(capacity, top, extra, [](Call& call) {
    const WString name = call.Pop();
    // Opens the event but never creates it. If it is missing, no process holds it, so there is
    // nobody to signal and the command succeeds.
    Handle event(OpenEventW(EVENT_MODIFY_STATE, FALSE, W(name)));
    if (!event.Valid()) {
      const DWORD error = GetLastError();
      if (error != ERROR_FILE_NOT_FOUND) call.FailWindows(u"Open shutdown event failed", error);
      return;
    }
    if (!SetEvent(event.Get())) call.FailWindows(u"Signal shutdown event failed", GetLastError());
  });
}

LUMRIK_COMMAND(CheckProcesses) {
  RunCommand(capacity, top, extra, [](Call& call) {
    const WString first = call.Pop(), second = call.Pop();
    CheckClientProcesses(call, first, second);
  });
}

LUMRIK_COMMAND(NewID) {
  RunCommand(capacity, top, extra, [](Call& call) {
    const auto guid = NewGuidText();
    if (!guid) call.Fail(u"Create installation ID failed");
    call.Push(guid ? InstallationIdFromGuidText(*guid) : WString());
  });
}

LUMRIK_COMMAND(Now) {
  RunCommand(capacity, top, extra, [](Call& call) {
    SYSTEMTIME t{};
    // UTC, not local time; the milliseconds are dropped.
    GetSystemTime(&t);
    call.Push(TimeText(t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond));
  });
}

LUMRIK_COMMAND(IntegerRange) {
  RunCommand(capacity, top, extra, [](Call& call) {
    const WString value = call.Pop(), minimum = call.Pop(), maximum = call.Pop();
    const auto number = ReadStrictInt64(value);
    // Both limits are included: with 1 and 10, the values 1 and 10 pass while 0 and 11 fail. The
    // value is read strictly, the limits leniently.
    if (!number || *number < ReadLenientInt64(minimum) || *number > ReadLenientInt64(maximum)) {
      call.Fail(u"Integer outside allowed range");
    }
  });
}

LUMRIK_COMMAND(ValidID) {
  RunCommand(capacity, top, extra, [](Call& call) {
    if (!ValidInstallationId(call.Pop())) call.Fail(u"Invalid installation ID");
  });
}

LUMRIK_COMMAND(Space) {
  RunCommand(capacity, top, extra, [](Call& call) {
    const WString directory = call.Pop(), count = call.Pop();
    CheckSpace(call, directory, count);
  });
}
