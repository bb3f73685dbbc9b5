/*
 * Implements the same platform layer with Win32 calls, converting between the program's UTF-8
 * strings and the UTF-16 that the wide functions take. The installation lock is a file opened
 * without sharing, so the handle an InstallLock owns is the lock itself.
 */
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "base/win32_text.hpp"
#include "updater/platform.hpp"
#include "updater/updater.hpp"

namespace lumrik::updater {

// A DLL planted beside the Updater (in a staging or download folder) is never loaded:
// only the system directory is searched, for this process and everything it loads.
void HardenLibrarySearch() { SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32); }

namespace platform {

std::string ProgramName(std::string_view stem) { return std::string(stem) + ".exe"; }

base::Result<std::string> SelfPath() {
  std::wstring buffer(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  // A result equal to the buffer size means the path was cut short, so it counts as a failure just
  // as zero does.
  if (n == 0 || n >= buffer.size())
    return base::Failf("GetModuleFileName: {}", base::win32::SystemMessage(GetLastError()));
  return base::win32::Narrow(std::wstring_view(buffer.data(), n));
}

base::Result<> RenameDurably(const std::string& from, const std::string& to) {
  // Write-through delays the return until the move is flushed. Replacing works for files but not
  // for directories, so a directory target has to be moved aside first.
  if (!MoveFileExW(base::win32::Widen(from).c_str(), base::win32::Widen(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return base::Failf("rename {} {}: {}", from, to, base::win32::SystemMessage(GetLastError()));
  return base::Ok();
}

void DieNow() {
  TerminateProcess(GetCurrentProcess(), 9);
  ExitProcess(9);
}

base::Result<InstallLock> InstallLock::Acquire(const std::string& path) {
  // Share mode 0 makes a second open fail with a sharing violation, which is how another Updater
  // is noticed. A lock file left by an earlier run is simply reopened. Without security attributes
  // the handle isn't inherited by child processes.
  HANDLE h = CreateFileW(base::win32::Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_SHARING_VIOLATION)
      return base::Failf("another Updater is working on this installation");
    return base::Failf("open {}: {}", path, base::win32::SystemMessage(GetLastError()));
  }
  return InstallLock(reinterpret_cast<std::intptr_t>(h));
}

InstallLock::~InstallLock() {
  // A moved-from lock holds -1 and must not close the handle its successor owns.
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

void BinaryStandardStreams() {
  // Text mode would turn each "\n" byte written into "\r\n" and so corrupt a binary frame.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}

}  // namespace platform
}  // namespace lumrik::updater

#include <shellapi.h>

namespace lumrik::updater::platform {
std::vector<std::string> Arguments(int, char**) {
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  // Index 0 is the program itself. If the split fails, wide is null and the list stays empty.
  for (int i = 1; wide && i < n; ++i) out.push_back(base::win32::Narrow(wide[i]));
  LocalFree(wide);
  return out;
}
}  // namespace lumrik::updater::platform
