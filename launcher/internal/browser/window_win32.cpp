// Windows: the search for a process's main window through one enumeration callback for
// the whole run (each search is a numbered entry of a process-wide table), the focus
// sequence on one thread, and pages handed to the shell without any dialog.
#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

#include <atomic>
#include <map>
#include <mutex>

#include "base/win32_text.hpp"
#include "launcher/internal/browser/platform.hpp"

namespace lumrik::browser::platform {

namespace {

constexpr DWORD asfwAny = static_cast<DWORD>(-1);
constexpr UINT swpFlags = SWP_NOSIZE | SWP_NOMOVE | SWP_SHOWWINDOW;  // 67

struct windowSearch {
  DWORD pid;
  HWND found;
};

std::mutex searchMu;
std::map<std::uintptr_t, windowSearch> windowSearchRequests;
std::atomic<std::uintptr_t> windowSearchSequence{0};

bool isMainWindow(HWND window) {
  return IsWindowVisible(window) && GetWindow(window, GW_OWNER) == nullptr;
}

BOOL CALLBACK enumerateSearchWindows(HWND window, LPARAM param) {
  const auto number = static_cast<std::uintptr_t>(param);
  DWORD pid = 0;
  {
    std::lock_guard lock(searchMu);
    auto it = windowSearchRequests.find(number);
    if (it == windowSearchRequests.end()) return TRUE;
    pid = it->second.pid;
  }
  if (!isMainWindow(window)) return TRUE;
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner != pid) return TRUE;
  std::lock_guard lock(searchMu);
  windowSearchRequests[number].found = window;
  return FALSE;  // the first main window ends the search
}

void attachPair(DWORD from, DWORD to, std::vector<std::pair<DWORD, DWORD>>& attached) {
  if (from == 0 || to == 0 || from == to) return;
  if (AttachThreadInput(from, to, TRUE)) attached.emplace_back(from, to);
}

class shellProcess final : public ShellProcess {
 public:
  explicit shellProcess(HANDLE process) : process_(process), pid_(GetProcessId(process)) {}
  ~shellProcess() override { CloseHandle(process_); }
  int PID() const override { return static_cast<int>(pid_); }
  // The handle was only held so that the ID stayed this process's during the focus.
  void Release(const base::Context&) override {}

 private:
  HANDLE process_;
  DWORD pid_;
};

}  // namespace

void AllowSetForegroundWindow(int pid) {
  ::AllowSetForegroundWindow(pid == kAnyProcess ? asfwAny : static_cast<DWORD>(pid));
}

std::optional<WindowHandle> FindTopLevelWindowByPID(int pid) {
  const std::uintptr_t number = ++windowSearchSequence;
  {
    std::lock_guard lock(searchMu);
    windowSearchRequests[number] = windowSearch{static_cast<DWORD>(pid), nullptr};
  }
  EnumWindows(enumerateSearchWindows, static_cast<LPARAM>(number));
  std::lock_guard lock(searchMu);
  HWND found = windowSearchRequests[number].found;
  windowSearchRequests.erase(number);
  if (!found) return std::nullopt;
  return reinterpret_cast<WindowHandle>(found);
}

// Attached input belongs to threads, so the whole sequence runs on the calling thread.
void FocusWindow(WindowHandle handle) {
  HWND window = reinterpret_cast<HWND>(handle);
  const DWORD target = GetWindowThreadProcessId(window, nullptr);
  const DWORD current = GetCurrentThreadId();
  HWND foreground_window = GetForegroundWindow();
  const DWORD foreground =
      foreground_window ? GetWindowThreadProcessId(foreground_window, nullptr) : 0;
  std::vector<std::pair<DWORD, DWORD>> attached;
  attachPair(current, target, attached);
  attachPair(current, foreground, attached);
  attachPair(foreground, target, attached);
  if (IsIconic(window)) {
    ShowWindowAsync(window, SW_RESTORE);
    ShowWindow(window, SW_RESTORE);
  }
  SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, swpFlags);
  SetWindowPos(window, HWND_NOTOPMOST, 0, 0, 0, 0, swpFlags);
  BringWindowToTop(window);
  SwitchToThisWindow(window, TRUE);
  SetForegroundWindow(window);
  for (auto [from, to] : attached) AttachThreadInput(from, to, FALSE);
}

base::Result<std::unique_ptr<ShellProcess>> ShellOpen(const std::string& address) {
  const std::wstring file = base::win32::Widen(address);
  HWND owner = GetForegroundWindow();
  ::AllowSetForegroundWindow(asfwAny);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // No dialog of any kind: neither an error box nor a zone check.
  info.fMask =
      SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOZONECHECKS;
  info.hwnd = owner;
  info.lpVerb = L"open";
  info.lpFile = file.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) {
    const DWORD code = GetLastError();
    if (code != 0)
      return base::Fail(
          base::Wrap(base::Error(base::win32::SystemMessage(code)), "ShellExecuteExW"));
    return base::Fail(base::Error("ShellExecuteExW failed"));
  }
  if (!info.hProcess) return std::unique_ptr<ShellProcess>();
  return std::unique_ptr<ShellProcess>(std::make_unique<shellProcess>(info.hProcess));
}

}  // namespace lumrik::browser::platform
