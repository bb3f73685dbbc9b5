#include <windows.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "launcher/internal/app/app.hpp"

namespace lumrik::app {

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
