#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "launcher/launcher.hpp"

namespace lumrik::launcher {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};
constexpr std::size_t kSignalCount = sizeof(kFatalSignals) / sizeof(kFatalSignals[0]);

std::atomic<int> g_crash_fd{-1};
struct sigaction g_previous[kSignalCount];
std::mutex g_mu;
bool g_enabled = false;
void* g_alt_stack = nullptr;

void WriteAll(int fd, const char* s, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, s, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    s += w;
    n -= static_cast<std::size_t>(w);
  }
}

void WriteStr(int fd, const char* s) { WriteAll(fd, s, std::strlen(s)); }

// Only async-signal-safe calls from here on: the process is already broken.
void WriteReport(int fd, int sig, const siginfo_t* info, void* const* frames, int depth) {
  char num[24];
  auto decimal = [&num](long v) {
    char* p = num + sizeof(num) - 1;
    *p = '\0';
    const bool neg = v < 0;
    unsigned long u = neg ? static_cast<unsigned long>(-v) : static_cast<unsigned long>(v);
    do {
      *--p = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u);
    if (neg) *--p = '-';
    return p;
  };
  WriteStr(fd, "fatal error: signal ");
  WriteStr(fd, decimal(sig));
  const char* name = sigabbrev_np(sig);
  if (name) {
    WriteStr(fd, " (SIG");
    WriteStr(fd, name);
    WriteStr(fd, ")");
  }
  WriteStr(fd, " code=");
  WriteStr(fd, decimal(info ? info->si_code : 0));
  WriteStr(fd, " pid=");
  WriteStr(fd, decimal(::getpid()));
  WriteStr(fd, "\nstack of the faulting task:\n");
  backtrace_symbols_fd(frames, depth, fd);
}

void OnFatalSignal(int sig, siginfo_t* info, void* context) {
  void* frames[64];
  const int depth = backtrace(frames, 64);
  const int fd = g_crash_fd.load();
  if (fd >= 0) WriteReport(fd, sig, info, frames, depth);
  WriteReport(STDERR_FILENO, sig, info, frames, depth);
  // Hand the signal to whoever handled it before (the default action, or a sanitizer).
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    if (kFatalSignals[i] != sig) continue;
    const struct sigaction& prev = g_previous[i];
    if ((prev.sa_flags & SA_SIGINFO) && prev.sa_sigaction) {
      ::sigaction(sig, &prev, nullptr);
      prev.sa_sigaction(sig, info, context);
      return;
    }
    if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler != nullptr) {
      ::sigaction(sig, &prev, nullptr);
      prev.sa_handler(sig);
      return;
    }
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

base::Result<> EnableCrashOutput(int fd) {
  std::lock_guard lock(g_mu);
  if (g_enabled) {
    g_crash_fd.store(fd);
    return base::Ok();
  }
  // backtrace() loads its unwinder on first use, which must not happen inside the handler.
  void* warm[1];
  (void)backtrace(warm, 1);
  // A stack of its own, so that a stack overflow can still be reported.
  if (!g_alt_stack) {
    constexpr std::size_t kAltStackSize = 64 * 1024;
    g_alt_stack = ::operator new(kAltStackSize);
    stack_t ss{};
    ss.ss_sp = g_alt_stack;
    ss.ss_size = kAltStackSize;
    if (::sigaltstack(&ss, nullptr) != 0)
      return base::Failf("sigaltstack: {}", std::strerror(errno));
  }
  struct sigaction action {};
  action.sa_sigaction = OnFatalSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    if (::sigaction(kFatalSignals[i], &action, &g_previous[i]) != 0) {
      const int err = errno;
      while (i-- > 0) ::sigaction(kFatalSignals[i], &g_previous[i], nullptr);
      return base::Failf("sigaction: {}", std::strerror(err));
    }
  }
  g_crash_fd.store(fd);
  g_enabled = true;
  return base::Ok();
}

base::Result<> DisableCrashOutput() {
  std::lock_guard lock(g_mu);
  g_crash_fd.store(-1);
  if (!g_enabled) return base::Ok();
  g_enabled = false;
  std::optional<base::Error> err;
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    if (::sigaction(kFatalSignals[i], &g_previous[i], nullptr) != 0 && !err)
      err = base::Errorf("sigaction: {}", std::strerror(errno));
  }
  return base::FromOptional(std::move(err));
}

}  // namespace lumrik::launcher
