/*
 * Installs a process-wide filter for unhandled exceptions that writes a crash report to a chosen
 * file and to standard error. OnUnhandledException writes the exception line first, then on x86-64
 * the faulting stack and those of the other threads, and ends by calling the filter that was there
 * before. EnableCrashOutput and DisableCrashOutput change the filter under g_mu, while the filter
 * reads the file handle as an atomic without the lock.
 */
#include <windows.h>
// windows.h first: the tool-help declarations and the CRT's descriptors build on it.
#include <io.h>
#include <tlhelp32.h>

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
  // Either target may be absent: the crash file is null while disabled, and a program without
  // standard streams has no error handle.
  if (!h || h == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  ::WriteFile(h, text, n, &written, nullptr);
}

// n is also the number of bytes written, so a caller's buffer must hold its whole text: snprintf
// returns the full length even when it cuts the text short.
void WriteBoth(const char* text, int n) {
  if (n <= 0) return;
  WriteTo(g_crash_file.load(), text, static_cast<DWORD>(n));
  WriteTo(::GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(n));
}

#if defined(__x86_64__) || defined(_M_X64)
// One line a frame: the address, and the module and offset it lies in.
void WriteStack(CONTEXT context) {
  // Unwinding changes the context at each step. It works on a copy, so the record that the former
  // filter receives stays as it was.
  for (int frame = 0; frame < 64 && context.Rip != 0; ++frame) {
    char line[400];
    HMODULE module = nullptr;
    char name[MAX_PATH] = "?";
    if (::GetModuleHandleExA(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCSTR>(context.Rip), &module))
      ::GetModuleFileNameA(module, name, sizeof name);
    // An address 0x7ff612345678 in a module loaded at 0x7ff612340000 gives +0x5678. Outside any
    // module the base stays null, so the line shows "?" and the full address.
    const auto offset = context.Rip - reinterpret_cast<DWORD64>(module);
    WriteBoth(line, std::snprintf(line, sizeof line, "  0x%016llx %s+0x%llx\n",
                                  static_cast<unsigned long long>(context.Rip), name,
                                  static_cast<unsigned long long>(offset)));
    DWORD64 imageBase = 0;
    PRUNTIME_FUNCTION function = ::RtlLookupFunctionEntry(context.Rip, &imageBase, nullptr);
    if (!function) {
      // A leaf function: its return address is on top of the stack.
      context.Rip = *reinterpret_cast<DWORD64*>(context.Rsp);
      context.Rsp += 8;
      continue;
    }
    PVOID handlerData = nullptr;
    DWORD64 establisher = 0;
    ::RtlVirtualUnwind(UNW_FLAG_NHANDLER, imageBase, context.Rip, function, &context, &handlerData,
                       &establisher, nullptr);
  }
}

// The stacks of the process's other threads, each suspended while it is read.
void WriteOtherStacks() {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return;
  // Thread32First fails unless the size is set beforehand.
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  const DWORD process = ::GetCurrentProcessId(), self = ::GetCurrentThreadId();
  for (BOOL more = ::Thread32First(snapshot, &entry); more;
       more = ::Thread32Next(snapshot, &entry)) {
    // A thread snapshot covers the whole system, so threads of other processes are passed over
    // here.
    if (entry.th32OwnerProcessID != process || entry.th32ThreadID == self) continue;
    char line[80];
    WriteBoth(line, std::snprintf(line, sizeof line, "stack of task %lu:\n", entry.th32ThreadID));
    HANDLE thread =
        ::OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, entry.th32ThreadID);
    if (!thread) continue;
    // The result is the former suspend count, with -1 for failure; only a successful suspend is
    // paired with a resume.
    if (::SuspendThread(thread) != static_cast<DWORD>(-1)) {
      CONTEXT context{};
      context.ContextFlags = CONTEXT_FULL;
      if (::GetThreadContext(thread, &context)) WriteStack(context);
      ::ResumeThread(thread);
    }
    ::CloseHandle(thread);
  }
  ::CloseHandle(snapshot);
}
#endif

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* info) {
  char line[160];
  const EXCEPTION_RECORD* rec = info ? info->ExceptionRecord : nullptr;
  const int n = std::snprintf(line, sizeof(line), "fatal error: exception 0x%08lx at %p pid=%lu\n",
                              rec ? rec->ExceptionCode : 0UL, rec ? rec->ExceptionAddress : nullptr,
                              ::GetCurrentProcessId());
  WriteBoth(line, n);
#if defined(__x86_64__) || defined(_M_X64)
  if (info && info->ContextRecord) {
    static constexpr char kHead[] = "stack of the faulting task:\n";
    WriteBoth(kHead, sizeof kHead - 1);
    WriteStack(*info->ContextRecord);
  }
  WriteOtherStacks();
#endif
  // Without a former filter, the search goes on to the system's own handling of the crash.
  return g_previous ? g_previous(info) : EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

base::Result<> EnableCrashOutput(int fd) {
  const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  // Checked before anything changes, so a bad descriptor leaves the current crash file in use. The
  // handle still belongs to fd, which must stay open while output is enabled.
  if (h == INVALID_HANDLE_VALUE) return base::Failf("no file handle for descriptor {}", fd);
  std::lock_guard lock(g_mu);
  g_crash_file.store(h);
  // The filter is installed only once: a second call would return OnUnhandledException itself as
  // the former filter, and it would then call itself without end.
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
