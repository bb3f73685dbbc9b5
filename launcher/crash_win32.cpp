#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "launcher/launcher.hpp"

namespace lumrik::launcher {
namespace {

std::atomic<HANDLE> g_crash_file{nullptr};
std::mutex g_mu;
bool g_enabled = false;
LPTOP_LEVEL_EXCEPTION_FILTER g_previous = nullptr;

void WriteTo(HANDLE h, const char* text, DWORD n) {
  if (!h || h == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  ::WriteFile(h, text, n, &written, nullptr);
}

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* info) {
  char line[160];
  const EXCEPTION_RECORD* rec = info ? info->ExceptionRecord : nullptr;
  const int n = std::snprintf(line, sizeof(line), "fatal error: exception 0x%08lx at %p pid=%lu\n",
                              rec ? rec->ExceptionCode : 0UL, rec ? rec->ExceptionAddress : nullptr,
                              ::GetCurrentProcessId());
  if (n > 0) {
    WriteTo(g_crash_file.load(), line, static_cast<DWORD>(n));
    WriteTo(::GetStdHandle(STD_ERROR_HANDLE), line, static_cast<DWORD>(n));
  }
  return g_previous ? g_previous(info) : EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

base::Result<> EnableCrashOutput(int fd) {
  const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) return base::Failf("no file handle for descriptor {}", fd);
  std::lock_guard lock(g_mu);
  g_crash_file.store(h);
  if (!g_enabled) {
    g_previous = ::SetUnhandledExceptionFilter(OnUnhandledException);
    g_enabled = true;
  }
  return base::Ok();
}

base::Result<> DisableCrashOutput() {
  std::lock_guard lock(g_mu);
  g_crash_file.store(nullptr);
  if (g_enabled) {
    ::SetUnhandledExceptionFilter(g_previous);
    g_enabled = false;
  }
  return base::Ok();
}

}  // namespace lumrik::launcher
