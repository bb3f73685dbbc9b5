#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "base/process.hpp"
#include "base/process_common.hpp"
#include "base/task_group.hpp"
#include "base/wakefd.hpp"

extern char** environ;

namespace lumrik::base {

namespace {

Error SysError(std::string_view doing, int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error(fmt::format("{}: {}", doing, text));
}

// Owns a descriptor.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }
  void Reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

Result<std::pair<Fd, Fd>> Pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(SysError("pipe", errno));
  return std::pair{Fd(fds[0]), Fd(fds[1])};
}

// argv and envp as the exec calls take them; the strings live in `options`.
struct ExecArgs {
  std::vector<char*> argv;
  std::vector<std::string> env_storage;
  std::vector<char*> envp;

  explicit ExecArgs(const ProcessOptions& o) {
    argv.push_back(const_cast<char*>(o.path.c_str()));
    for (const auto& a : o.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (o.environment) {
      env_storage = *o.environment;
    } else {
      for (char** e = environ; e && *e; ++e) env_storage.emplace_back(*e);
    }
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
};

// The parent-death signal belongs to the thread that forked, not to the process: a
// child forked from a short-lived thread (a restart running on a waiter task) would be
// killed when that thread ends. Children started from any thread but the main one are
// therefore forked from one thread that lives as long as the process, joined at exit.
class Spawner {
 public:
  // Never destroyed: a child may still be started from a static destructor after the
  // exit join; it is then forked on the caller's thread, which ends with the process.
  static Spawner& Get() {
    static Spawner* s = new Spawner();
    return *s;
  }
  template <class F>
  auto Run(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto fut = task.get_future();
    {
      std::lock_guard lock(mu_);
      if (stopped_) {
        task();
        return fut.get();
      }
      if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
      jobs_.emplace_back([&task] { task(); });
    }
    cv_.notify_one();
    return fut.get();
  }

  // Finishes the queued starts and joins the thread.
  void Stop() {
    std::thread thread;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      thread = std::move(thread_);
    }
    cv_.notify_one();
    if (thread.joinable()) thread.join();
  }

 private:
  void Loop() {
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !jobs_.empty() || stopped_; });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopped_ = false;
  std::thread thread_;
};

// Made during start-up, so the spawner outlives every object made later.
struct StopSpawnerAtExit {
  ~StopSpawnerAtExit() { Spawner::Get().Stop(); }
} stop_spawner_at_exit;

// What the child of a shared-memory start reads, and where it reports a failed step.
struct ChildStart {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;
  int null_fd, out_fd, err_fd;
  pid_t parent;
  int err = 0;  // written by the child before it ends; read once the parent resumes
};

// Runs in the child on its own stack while the parent's thread waits, in the parent's
// memory: system calls only, no calls into code that allocates, locks or keeps per-thread
// state (the sanitisers' bookkeeping among them). errno is the waiting thread's.
__attribute__((no_sanitize("address", "undefined"))) int ChildMain(void* arg) {
  auto* c = static_cast<ChildStart*>(arg);
  // The kernel's layout: SIG_DFL, no flags, no restorer, empty mask.
  struct {
    void* handler = nullptr;
    unsigned long flags = 0;
    void* restorer = nullptr;
    std::uint64_t mask = 0;
  } dfl;
  const std::uint64_t none = 0;
  if (syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL) != 0) goto failed;
  if (syscall(SYS_getppid) != c->parent) {
    errno = ESRCH;  // the parent ended before the signal was armed
    goto failed;
  }
  syscall(SYS_setpgid, 0, 0);
  // Every signal is still blocked (the parent blocked them before the start): one caught
  // before its handler is reset would run the parent's handler in the parent's memory.
  for (int s = 1; s < NSIG; ++s) syscall(SYS_rt_sigaction, s, &dfl, nullptr, sizeof dfl.mask);
  if (c->dir && syscall(SYS_chdir, c->dir) != 0) goto failed;
  if (syscall(SYS_dup2, c->null_fd, 0) < 0) goto failed;
  if (syscall(SYS_dup2, c->out_fd >= 0 ? c->out_fd : c->null_fd, 1) < 0) goto failed;
  if (syscall(SYS_dup2, c->err_fd >= 0 ? c->err_fd : c->null_fd, 2) < 0) goto failed;
  // Only the three standard descriptors pass to the child, like a Windows child that
  // inherits only the handles it is given.
  syscall(SYS_close_range, 3, ~0U, 0);
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  syscall(SYS_execve, c->path, c->argv, c->envp);
failed:
  c->err = errno;
  syscall(SYS_exit, 127);
  return 127;
}

// Starts the child with a parent-death signal. The child shares the parent's memory
// until it execs (the parent's thread waits meanwhile), so nothing of the parent is
// copied: a fork of the whole launcher costs milliseconds, and every page the parent's
// other threads write before the exec would be copied again.
Result<pid_t> ForkWithParentDeathSignal(const ProcessOptions& o, ExecArgs& exec, int out_fd,
                                        int err_fd) {
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return Fail(SysError("open /dev/null", errno));
  Fd null_guard(null_fd);
  ChildStart start{exec.argv[0],     exec.argv.data(),
                   exec.envp.data(), o.working_dir.empty() ? nullptr : o.working_dir.c_str(),
                   null_fd,          out_fd,
                   err_fd,           getpid()};
  constexpr std::size_t kStack = 64 * 1024;
  void* stack =
      mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return Fail(SysError("allocate child stack", errno));
  // Blocked with a raw call: the C library would leave its own internal signals open.
  const std::uint64_t all = ~std::uint64_t{0};
  std::uint64_t old = 0;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &old, sizeof all);
  const pid_t pid = clone(ChildMain, static_cast<char*>(stack) + kStack,
                          CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  const int clone_err = errno;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old, nullptr, sizeof old);
  munmap(stack, kStack);
  if (pid < 0) return Fail(SysError("fork", clone_err));
  if (start.err != 0) {
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return Fail(SysError(fmt::format("exec {}", o.path), start.err));
  }
  return pid;
}

Result<pid_t> Spawn(const ProcessOptions& o, ExecArgs& exec, int out_fd, int err_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  if (!o.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.working_dir.c_str());
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDWR, 0);
  if (out_fd >= 0)
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_RDWR, 0);
  if (err_fd >= 0)
    posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  else
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_RDWR, 0);
  // Only the three standard descriptors pass to the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, o.path.c_str(), &fa, &attr, exec.argv.data(), exec.envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(SysError(fmt::format("exec {}", o.path), rc));
  return pid;
}

}  // namespace

struct Process::State {
  pid_t pid = -1;
  mutable std::mutex mu;
  bool reaped = false;
  ExitStatus status;
  Signal exited;
  OwnedThread reaper;

  // Waits without reaping, then reaps under the lock: until then the zombie keeps the
  // pid, so a signal sent under the lock can never reach a recycled one.
  void Reap() {
    siginfo_t info;
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    {
      std::lock_guard lock(mu);
      int st = 0;
      while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      if (WIFSIGNALED(st)) {
        status = ExitStatus{-1, WTERMSIG(st)};
      } else {
        status = ExitStatus{WEXITSTATUS(st), 0};
      }
      reaped = true;
    }
    exited.Set();
  }

  Result<> SignalGroup(int sig) {
    std::lock_guard lock(mu);
    if (reaped) return Fail(ErrProcessDone);
    if (kill(-pid, sig) == 0) return Ok();
    // The child may have left its group; it is still ours to signal.
    if (kill(pid, sig) == 0) return Ok();
    return Fail(SysError("signal process", errno));
  }
};

Process::Process(std::shared_ptr<State> state) : state_(std::move(state)) {}

Process::~Process() {
  (void)state_->SignalGroup(SIGKILL);
  state_->reaper.Join();
}

int Process::Pid() const { return state_->pid; }
const Signal& Process::Exited() const { return state_->exited; }

std::optional<ExitStatus> Process::Status() const { return detail::StatusOf(*state_); }
Result<ExitStatus> Process::Wait(const Context& ctx) const {
  return detail::WaitExit(*state_, ctx);
}

Result<> Process::Terminate() { return state_->SignalGroup(SIGTERM); }
Result<> Process::Kill() { return state_->SignalGroup(SIGKILL); }

Result<std::unique_ptr<Process>> Process::StartWithOutput(const ProcessOptions& o, int out_fd,
                                                          int err_fd) {
  ExecArgs exec(o);
  // The main thread lives as long as the process (nothing here ends it early), so a start
  // from it needs no hand-over to the spawner: at start-up that would wait for a new
  // thread to be scheduled.
  const bool on_main_thread = gettid() == getpid();
  Result<pid_t> pid =
      !o.kill_on_parent_exit ? Spawn(o, exec, out_fd, err_fd)
      : on_main_thread
          ? ForkWithParentDeathSignal(o, exec, out_fd, err_fd)
          : Spawner::Get().Run([&] { return ForkWithParentDeathSignal(o, exec, out_fd, err_fd); });
  if (!pid) return Fail(pid.error());
  auto state = std::make_shared<State>();
  state->pid = *pid;
  // The reaper keeps the state alive: the last owner may let go from within exited.Set().
  state->reaper = OwnedThread([state] { state->Reap(); });
  return std::unique_ptr<Process>(new Process(std::move(state)));
}

Result<> Run(const Context& ctx, const ProcessOptions& options, RunOutput& output,
             bool combine_output) {
  output = RunOutput{};
  LUMRIK_TRY(ctx.Check());
  auto out_pipe = LUMRIK_TRY(Pipe());
  std::optional<std::pair<Fd, Fd>> err_pipe;
  if (!combine_output) err_pipe = LUMRIK_TRY(Pipe());
  auto wake = LUMRIK_TRY(ContextFd::Open(ctx));
  auto child = LUMRIK_TRY(Process::StartWithOutput(
      options, out_pipe.second.fd, err_pipe ? err_pipe->second.fd : out_pipe.second.fd));
  out_pipe.second.Reset();
  if (err_pipe) err_pipe->second.Reset();

  Fd* readers[2] = {&out_pipe.first, err_pipe ? &err_pipe->first : nullptr};
  std::string* sinks[2] = {&output.out, &output.err};
  bool canceled = false;
  while (!canceled && (readers[0]->fd >= 0 || (readers[1] && readers[1]->fd >= 0))) {
    pollfd fds[3];
    int n = 0;
    int map[3];
    for (int i = 0; i < 2; ++i) {
      if (readers[i] && readers[i]->fd >= 0) {
        fds[n] = {readers[i]->fd, POLLIN, 0};
        map[n++] = i;
      }
    }
    fds[n] = {wake.Fd(), POLLIN, 0};
    map[n++] = -1;
    if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("poll", errno));
    }
    for (int k = 0; k < n; ++k) {
      if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (map[k] < 0) {
        canceled = true;
        continue;
      }
      char buf[8192];
      ssize_t got = read(fds[k].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[map[k]]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        readers[map[k]]->Reset();
      }
    }
  }
  auto status = canceled ? Result<ExitStatus>(Fail(*ctx.Err())) : child->Wait(ctx);
  if (!status) {
    (void)child->Kill();
    child->Exited().Wait();
    return Fail(status.error());
  }
  output.status = *status;
  return Ok();
}

}  // namespace lumrik::base
