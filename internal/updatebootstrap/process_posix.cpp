// POSIX: a process's creation time is its start time in /proc; children are spawned into
// their own process group; a writer holding an exclusive lock on the handshake file stands
// for a Windows writer that shares nothing.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/text.hpp"
#include "internal/updatebootstrap/updatebootstrap.hpp"

extern char** environ;

namespace lumrik::updatebootstrap {

namespace {
// The code comes in as an argument because a cleanup call such as close can overwrite errno before
// the message is built.
base::Error sysError(std::string_view op, std::string_view what, int code) {
  return base::Errorf("{} {}: {}", op, what, base::text::ToLowerASCII(std::strerror(code)));
}

// Field 22 of /proc/PID/stat, after the parenthesised command name.
std::optional<std::uint64_t> startTime(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The command name may itself hold spaces and parentheses, so the search runs from the end: in
  // "7 (a) b) S 1" the last one closes the name.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  // Reading starts at field 3, the state letter, and after 20 tokens the last one read, field 22,
  // is left in the variable. A line that ends early counts as unreadable.
  for (int i = 3; i <= 22; ++i)
    if (!(rest >> field)) return std::nullopt;
  return std::stoull(field);
}
}  // namespace

// The start time is stored with the ID because the system reuses IDs; Alive later compares both.
base::Result<ProcessIdentity> Identify(int pid) {
  if (pid <= 0) return base::Failf("invalid process ID {}", pid);
  const auto created = startTime(pid);
  if (!created) return base::Failf("process {} does not exist", pid);
  return ProcessIdentity{pid, *created};
}

bool ProcessExists(int pid) {
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and merely checks the target. EPERM means a process is there but
  // belongs to someone else. An ended child that has not been reaped still counts as existing.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

// An ID that has passed to another process is caught by the start time: an identity of ID 4200 and
// start 1000 is no longer alive once process 4200 shows start 9000.
bool Alive(const ProcessIdentity& identity) {
  if (!ProcessExists(identity.pid)) return false;
  const auto created = startTime(identity.pid);
  // Unreadable while the ID exists: counted as running, as a refused open is on Windows.
  return !created || *created == identity.created;
}

std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    // Entries have the form NAME=value, so the test on the prefix drops the whole family of
    // variables, whatever follows in the name. The comparison is case-sensitive, unlike the one on
    // Windows.
    if (entry.starts_with("LUMRIK_UPDATE_")) continue;
    out.emplace_back(entry);
  }
  return out;
}

struct Child::Handle {
  pid_t pid = -1;
  // Zero or more is an exit code, a negative value is the signal that ended the child: exit(3)
  // gives 3, SIGKILL gives -9. StartWithHandshake splits the two again by sign.
  std::optional<int> exit;
};

Child::Child(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() {
  // Reap an ended child; a running one is left to run.
  if (handle_) (void)Poll();
}

int Child::Pid() const { return handle_ ? handle_->pid : -1; }

std::optional<int> Child::Poll() {
  if (!handle_ || handle_->pid <= 0) return std::nullopt;
  // waitpid hands out a child's status once and frees its ID, so the result is kept here and a
  // reaped ID is not waited for again.
  if (handle_->exit) return handle_->exit;
  int status = 0;
  // WNOHANG makes this return 0 at once while the child runs, which leaves the stored result
  // empty.
  const pid_t r = ::waitpid(handle_->pid, &status, WNOHANG);
  if (r == handle_->pid)
    handle_->exit = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return handle_->exit;
}

// Polls first, sleeps on the pidfd for up to the limit, then polls again. The wake-up itself
// carries no result; the last Poll both reaps the child and tells an end from a timeout.
std::optional<int> Child::WaitFor(Duration limit) {
  if (!handle_ || handle_->pid <= 0) return std::nullopt;
  if (auto done = Poll()) return done;
  // A pidfd wakes on the child's end without a waiting thread of our own.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, handle_->pid, 0));
  if (fd >= 0) {
    struct pollfd p {
      fd, POLLIN, 0
    };
    // A limit below one millisecond truncates to 0, which would turn a caller's wait loop into a
    // busy loop, so it is raised to 1: 400 microseconds waits 1 ms. A negative limit would mean no
    // timeout to poll, and becomes 1 as well.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    (void)::poll(&p, 1, static_cast<int>(std::max<long long>(ms, 1)));
    ::close(fd);
  }
  return Poll();
}

void Child::Kill() {
  // The negative ID addresses the process group that spawn gave the child, so processes it started
  // in that group end too. Poll comes first because a reaped ID may already belong to another
  // process. The call does not wait; callers follow it with WaitFor to reap.
  if (handle_ && handle_->pid > 0 && !Poll()) ::kill(-handle_->pid, SIGKILL);
}

namespace {
// Shared by Spawn and SpawnPiped. A descriptor of -1 connects that stream to /dev/null, and
// standard error goes there in both cases.
base::Result<Child> spawn(const SpawnOptions& o, int in_fd, int out_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    const int given = fd == 0 ? in_fd : fd == 1 ? out_fd : -1;
    if (given >= 0)
      posix_spawn_file_actions_adddup2(&actions, given, fd);
    else
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // The directory change happens in the child before the exec, so a relative program path is
  // looked up from the new directory.
  if (!o.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, o.working_dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 means a new group whose ID is the child's own process ID; Child::Kill depends on that.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // An exec keeps the signal mask and ignored signals, so both are reset; otherwise the child
  // would start with whatever this thread blocks or this process ignores.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // The arrays point into the strings of the options, which stay alive for the call. By convention
  // the program path is also the first argument.
  std::vector<char*> argv{const_cast<char*>(o.path.c_str())};
  for (const std::string& a : o.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : o.environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns its error code and need not set errno, hence rc in the message below.
  const int rc = ::posix_spawn(&pid, o.path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::Fail(sysError("fork/exec", o.path, rc));
  auto handle = std::make_unique<Child::Handle>();
  handle->pid = pid;
  return Child(std::move(handle));
}
}  // namespace

base::Result<Child> Spawn(const SpawnOptions& o) { return spawn(o, -1, -1); }

// A socket pair stands in for each anonymous pipe: a shutdown from another thread ends a
// blocked read or write at once, and a write to a gone peer fails instead of raising
// SIGPIPE.
struct PipeEnd::Handle {
  int fd = -1;
  ~Handle() {
    if (fd >= 0) ::close(fd);
  }
};

PipeEnd::PipeEnd(std::unique_ptr<Handle> h) : handle_(std::move(h)) {}
PipeEnd::PipeEnd(PipeEnd&&) noexcept = default;
PipeEnd& PipeEnd::operator=(PipeEnd&&) noexcept = default;
PipeEnd::~PipeEnd() = default;

base::Result<> PipeEnd::WriteAll(std::string_view bytes) {
  if (!handle_ || handle_->fd < 0) return base::Failf("write to updater: pipe is closed");
  while (!bytes.empty()) {
    // One send may take just part of the bytes; the rest goes out in the next round.
    const ssize_t n = ::send(handle_->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A send of zero bytes sets no errno, so EPIPE stands in for it.
    if (n <= 0) return base::Fail(sysError("write", "to updater", n < 0 ? errno : EPIPE));
    bytes.remove_prefix(std::size_t(n));
  }
  return base::Ok();
}

base::Result<> PipeEnd::ReadExact(char* out, std::size_t n) {
  if (!handle_ || handle_->fd < 0) return base::Failf("read from updater: pipe is closed");
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(handle_->fd, out + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::Fail(sysError("read", "from updater", errno));
    // The text tells a clean end from a cut one: for 4 wanted bytes, an end after 0 gives "EOF",
    // after 2 "unexpected EOF". ReadFrame compares this exact text.
    if (r == 0) return base::Fail(base::Error(got == 0 ? "EOF" : "unexpected EOF"));
    got += std::size_t(r);
  }
  return base::Ok();
}

void PipeEnd::Interrupt() {
  // The descriptor stays open here, so a thread still blocked on it cannot end up using a number
  // that was closed and given out again.
  if (handle_ && handle_->fd >= 0) ::shutdown(handle_->fd, SHUT_RDWR);
}

void PipeEnd::Close() { handle_.reset(); }

base::Result<PipedChild> SpawnPiped(const SpawnOptions& o) {
  int in[2], out[2];
  // Index 0 is this process's end and index 1 the child's. Without close-on-exec the child would
  // hold a copy of our end too and would not see the end of its input when we close ours.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0)
    return base::Fail(sysError("create", "updater input pipe", errno));
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) != 0) {
    const int code = errno;
    ::close(in[0]);
    ::close(in[1]);
    return base::Fail(sysError("create", "updater output pipe", code));
  }
  // The child's ends are dup2'ed, which clears their close-on-exec flag there only.
  auto child = spawn(o, in[1], out[1]);
  ::close(in[1]);
  ::close(out[1]);
  // Both ends get an owner before the child is checked, so a failed spawn closes them on return.
  auto input = std::make_unique<PipeEnd::Handle>();
  input->fd = in[0];
  auto output = std::make_unique<PipeEnd::Handle>();
  output->fd = out[0];
  if (!child) return base::Fail(child.error());
  ::shutdown(in[0], SHUT_RD);
  return PipedChild{std::move(*child), PipeEnd(std::move(input)), PipeEnd(std::move(output))};
}

namespace detail {

base::Result<OpenState> ReadShared(const std::string& path, std::size_t limit, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // ENOTDIR means a part of the path is not a directory, so the file cannot be there either.
    if (errno == ENOENT || errno == ENOTDIR) return OpenState::kMissing;
    if (errno == EACCES) return OpenState::kTransient;
    return base::Fail(sysError("open", path, errno));
  }
  // The shared lock is refused while a writer holds its exclusive one, and LOCK_NB reports that at
  // once instead of blocking. Closing the descriptor releases the lock.
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    const int code = errno;
    ::close(fd);
    if (code == EWOULDBLOCK) return OpenState::kTransient;
    return base::Fail(sysError("lock", path, code));
  }
  // At most limit bytes are read, and a longer file is not reported as such; a caller that must
  // notice one passes its maximum plus one.
  out.assign(limit, '\0');
  std::size_t got = 0;
  std::optional<base::Error> failure;
  while (got < limit) {
    const ssize_t n = ::read(fd, out.data() + got, limit - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = sysError("read", path, errno);
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  if (::close(fd) != 0) failure = base::Join(failure, sysError("close", path, errno));
  if (failure) return base::Fail(*failure);
  return OpenState::kOpened;
}

}  // namespace detail
}  // namespace lumrik::updatebootstrap
