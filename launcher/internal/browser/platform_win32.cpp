// Windows: the environment block of this process, the close request to the browser's main
// windows, and exit codes as the system gives them (forced termination of the job already
// ends the process with exit code 1).
#include <windows.h>

#include <vector>

#include "base/win32_text.hpp"
#include "launcher/internal/browser/platform.hpp"

namespace lumrik::browser::platform {

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> out;
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return out;
  for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
    if (*p == L'=') continue;  // the per-drive current directories ("=C:=C:\\...")
    out.push_back(base::win32::Narrow(p));
  }
  FreeEnvironmentStringsW(block);
  return out;
}

namespace {

base::Error systemError(DWORD code) { return base::Error(base::win32::SystemMessage(code)); }

// A top-level window a user would close: visible and owned by no other window.
bool isMainWindow(HWND window) {
  return IsWindowVisible(window) && GetWindow(window, GW_OWNER) == nullptr;
}

struct closeRequest {
  DWORD pid;
  std::vector<HWND> windows;
};

BOOL CALLBACK collectCloseWindows(HWND window, LPARAM param) {
  auto* request = reinterpret_cast<closeRequest*>(param);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner == request->pid && isMainWindow(window)) request->windows.push_back(window);
  return TRUE;
}

}  // namespace

base::Result<> RequestClose(base::Process& child) {
  if (child.Status()) return base::Fail(base::ErrProcessDone);
  closeRequest request{static_cast<DWORD>(child.Pid()), {}};
  SetLastError(ERROR_SUCCESS);
  if (!EnumWindows(collectCloseWindows, reinterpret_cast<LPARAM>(&request))) {
    const DWORD code = GetLastError();
    if (code != ERROR_SUCCESS)
      return base::Fail(base::Wrap(systemError(code), "enumerate browser windows"));
  }
  if (request.windows.empty())
    return base::Fail(base::Error("browser has no window available for normal closure"));
  for (HWND window : request.windows)
    if (!PostMessageW(window, WM_CLOSE, 0, 0))
      return base::Fail(base::Wrap(systemError(GetLastError()), "request browser window closure"));
  return base::Ok();
}

std::optional<base::Error> ExitOutcome(const std::optional<base::ExitStatus>& status, bool) {
  if (!status) return base::Error("chromium exit status unavailable");
  const auto code = static_cast<std::uint32_t>(status->code);
  if (code == 0) return std::nullopt;
  return base::Errorf("chromium exited with code {}", code);
}

}  // namespace lumrik::browser::platform
