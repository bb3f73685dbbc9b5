/*
 * Installs signal handlers that write a crash report to a chosen descriptor and to standard error.
 * EnableCrashOutput saves the former handlers and prepares what a handler cannot prepare for
 * itself; DisableCrashOutput puts them back. On a fault, OnFatalSignal writes its own stack, then
 * DumpOtherTasks signals the other tasks in turn and OnDumpSignal answers in each of them. Finally
 * the signal is handed to its former handling. The handlers share only atomics and g_previous,
 * because they must not take g_mu.
 */
#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "launcher/launcher.hpp"

namespace lumrik::launcher {
namespace {

// g_previous[i] holds the former action of kFatalSignals[i], so the two are walked with one index.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};
constexpr std::size_t kSignalCount = sizeof(kFatalSignals) / sizeof(kFatalSignals[0]);

std::atomic<int> g_crash_fd{-1};
struct sigaction g_previous[kSignalCount];
struct sigaction g_previous_dump;
std::mutex g_mu;
bool g_enabled = false;
// Kept through DisableCrashOutput, since the registered signal stack still points to it; a later
// enable reuses it.
void* g_alt_stack = nullptr;

void WriteAll(int fd, const char* s, std::size_t n) {
  // One write may take only part of the text. Interrupted calls are repeated; any other failure
  // drops the rest, as a handler has nowhere to report it.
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

// Decimal text of v in buf, which must hold 24 characters.
const char* Decimal(char* buf, long v) {
  // Digits are written backwards from the end: -40 puts '0', '4' and '-' at positions 22, 21 and
  // 20, and buf + 20 is returned, not buf.
  char* p = buf + 23;
  *p = '\0';
  const bool neg = v < 0;
  unsigned long u = neg ? static_cast<unsigned long>(-v) : static_cast<unsigned long>(v);
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  if (neg) *--p = '-';
  return p;
}

long ThreadID() { return ::syscall(SYS_gettid); }

// Every other task writes its own stack when asked with this signal; the faulting task
// asks them one at a time, so the stacks do not interleave.
int DumpSignal() { return SIGRTMIN + 6; }
// The task now being asked, 0 for nobody; g_dump_done names the task that last finished writing.
std::atomic<long> g_dump_target{0};
std::atomic<long> g_dump_done{0};
std::atomic<bool> g_reporting{false};

void WriteTaskStack(int fd, long tid, void* const* frames, int depth) {
  char num[24];
  WriteStr(fd, "stack of task ");
  WriteStr(fd, Decimal(num, tid));
  WriteStr(fd, ":\n");
  if (frames)
    backtrace_symbols_fd(frames, depth, fd);
  else
    WriteStr(fd, "(no answer)\n");
}

void OnDumpSignal(int, siginfo_t*, void*) {
  // The interrupted code may be about to read errno from a call of its own.
  const int saved = errno;
  const long self = ThreadID();
  // A task that gets to the signal only after its wait ran out finds another target, or 0, and
  // stays silent.
  if (g_dump_target.load() == self) {
    void* frames[64];
    const int depth = backtrace(frames, 64);
    const int fd = g_crash_fd.load();
    if (fd >= 0) WriteTaskStack(fd, self, frames, depth);
    WriteTaskStack(STDERR_FILENO, self, frames, depth);
    // Stored after both writes, because DumpOtherTasks goes on to the next task once it sees this.
    g_dump_done.store(self);
  }
  errno = saved;
}

// Asks each other task of the process for its stack, waiting a short while for each.
void DumpOtherTasks() {
  const int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  const long self = ThreadID();
  const pid_t pid = ::getpid();
  // Raw directory reads are used because opendir allocates memory, which a signal handler must not
  // do.
  alignas(8) char buf[4096];
  while (true) {
    const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buf + at);
      at += entry->d_reclen;
      long tid = 0;
      // "." and ".." have no leading digit, so they leave tid at 0 and are skipped.
      for (const char* c = entry->d_name; *c >= '0' && *c <= '9'; ++c) tid = tid * 10 + (*c - '0');
      if (tid == 0 || tid == self) continue;
      g_dump_target.store(tid);
      if (::syscall(SYS_tgkill, pid, tid, DumpSignal()) != 0) continue;
      bool answered = false;
      // 500 pauses of one millisecond: about half a second for a task that does not answer.
      for (int waited = 0; waited < 500 && !answered; ++waited) {
        const timespec pause{0, 1000000};
        ::nanosleep(&pause, nullptr);
        answered = g_dump_done.load() == tid;
      }
      if (!answered) {
        // A task that blocks the signal or is stuck in the kernel.
        g_dump_target.store(0);
        const int fd = g_crash_fd.load();
        if (fd >= 0) WriteTaskStack(fd, tid, nullptr, 0);
        WriteTaskStack(STDERR_FILENO, tid, nullptr, 0);
      }
    }
  }
  g_dump_target.store(0);
  ::close(dir);
}

void WriteReport(int fd, int sig, const siginfo_t* info, void* const* frames, int depth) {
  char buf[24];
  // Each result lives in the one shared buf, so it must be written out before the next call.
  auto decimal = [&buf](long v) { return Decimal(buf, v); };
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

// Without a former handler the default action is set and the signal raised again. It is blocked
// while this handler runs, so it strikes on return and the process ends by the original signal.
void OnFatalSignal(int sig, siginfo_t* info, void* context) {
  void* frames[64];
  const int depth = backtrace(frames, 64);
  const int fd = g_crash_fd.load();
  // A second task faulting during the report leaves the report to the first.
  if (!g_reporting.exchange(true)) {
    if (fd >= 0) WriteReport(fd, sig, info, frames, depth);
    WriteReport(STDERR_FILENO, sig, info, frames, depth);
    DumpOtherTasks();
  }
  // Hand the signal to whoever handled it before (the default action, or a sanitizer).
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    if (kFatalSignals[i] != sig) continue;
    const struct sigaction& prev = g_previous[i];
    // The two handler members may share storage, so the flag decides which is valid. The old
    // action is installed before the call, so a repeated signal goes straight to it.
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
  // Only the descriptor changes here; installing again would save OnFatalSignal as its own
  // predecessor.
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
      // Kept because the rollback may overwrite errno. A failure at index 3 restores 2, 1 and 0,
      // the ones already replaced.
      const int err = errno;
      while (i-- > 0) ::sigaction(kFatalSignals[i], &g_previous[i], nullptr);
      return base::Failf("sigaction: {}", std::strerror(err));
    }
  }
  struct sigaction dump {};
  dump.sa_sigaction = OnDumpSignal;
  sigemptyset(&dump.sa_mask);
  dump.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  if (::sigaction(DumpSignal(), &dump, &g_previous_dump) != 0) {
    const int err = errno;
    for (std::size_t i = 0; i < kSignalCount; ++i)
      ::sigaction(kFatalSignals[i], &g_previous[i], nullptr);
    return base::Failf("sigaction: {}", std::strerror(err));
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
    // A failure does not end the loop: the other handlers are still restored, and the first error
    // is returned.
    if (::sigaction(kFatalSignals[i], &g_previous[i], nullptr) != 0 && !err)
      err = base::Errorf("sigaction: {}", std::strerror(errno));
  }
  if (::sigaction(DumpSignal(), &g_previous_dump, nullptr) != 0 && !err)
    err = base::Errorf("sigaction: {}", std::strerror(errno));
  return base::FromOptional(std::move(err));
}

}  // namespace lumrik::launcher
