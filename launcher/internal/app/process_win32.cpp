#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cwchar>
#include <mutex>
#include <thread>

#include "base/text.hpp"
#include "base/win32_text.hpp"
#include "launcher/internal/app/app.hpp"
#include "launcher/internal/app/internal.hpp"

namespace lumrik::app {

std::map<std::string, std::string> platform::TakeEnvironment(std::string_view prefix) {
  std::map<std::string, std::string> taken;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (!block) return taken;
  for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1) {
    const std::string entry = base::win32::Narrow(e);
    const auto eq = entry.find('=', 1);  // "=C:=C:\dir" entries start with "="
    if (eq == std::string::npos || entry.size() < prefix.size() ||
        !base::text::EqualFoldASCII(std::string_view(entry).substr(0, prefix.size()), prefix))
      continue;
    taken.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  ::FreeEnvironmentStringsW(block);
  for (const auto& [name, value] : taken) {
    // Both copies: the C runtime's and the block that children inherit.
    (void)::_wputenv_s(base::win32::Widen(name).c_str(), L"");
    ::SetEnvironmentVariableW(base::win32::Widen(name).c_str(), nullptr);
  }
  return taken;
}

base::Result<std::filesystem::path> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return base::Failf("GetModuleFileNameW: error {}", ::GetLastError());
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

namespace {

std::mutex g_mu;
std::function<void()> g_on_interrupt;

BOOL WINAPI OnConsoleControl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
  std::function<void()> fn;
  {
    std::lock_guard lock(g_mu);
    fn = g_on_interrupt;
  }
  if (!fn) return FALSE;
  fn();
  return TRUE;
}

class WindowsInterruptWatcher final : public InterruptWatcher {
 public:
  ~WindowsInterruptWatcher() override {
    ::SetConsoleCtrlHandler(OnConsoleControl, FALSE);
    std::lock_guard lock(g_mu);
    g_on_interrupt = nullptr;
  }
};

}  // namespace

base::Result<std::unique_ptr<InterruptWatcher>> InterruptWatcher::Start(
    std::function<void()> on_interrupt) {
  {
    std::lock_guard lock(g_mu);
    g_on_interrupt = std::move(on_interrupt);
  }
  if (!::SetConsoleCtrlHandler(OnConsoleControl, TRUE))
    return base::Failf("SetConsoleCtrlHandler: error {}", ::GetLastError());
  return std::unique_ptr<InterruptWatcher>(std::make_unique<WindowsInterruptWatcher>());
}

}  // namespace lumrik::app
