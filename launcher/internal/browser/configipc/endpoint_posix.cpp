// POSIX stand-in of the named pipe: a Unix socket named like the pipe inside a fresh
// directory that only this user can enter. Peers are identified by SO_PEERCRED.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "launcher/internal/browser/configipc/endpoint.hpp"

namespace lumrik::configipc::detail {

namespace {

base::Error sysError(std::string_view call, int code) {
  return base::Error(fmt::format("{}: {}", call, std::strerror(code)));
}

// Milliseconds for poll until the deadline (-1: none), rounded up so that poll never
// returns just before it.
int pollTimeout(std::optional<base::Clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto now = base::Clock::now();
  if (*deadline <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
  // The cap keeps the cast within int, and wait() checks the clock again after a capped poll. A
  // deadline two hours off (7200000 ms) takes seven polls of 1000000 ms and one of 200000.
  return ms > 1000000 ? 1000000 : static_cast<int>(ms);
}

// Owns a connected non-blocking socket. Close only shuts it down, so the descriptor stays valid
// for a thread still inside Read or Write until the object is destroyed.
class posixConn final : public Conn {
 public:
  explicit posixConn(int fd) : fd_(fd) {}
  ~posixConn() override { ::close(fd_); }

  base::Result<int> PeerPID() override {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
      return base::Fail(sysError("getsockopt SO_PEERCRED", errno));
    // A peer of another user is no error: it gets -1, which no real process has, so a comparison
    // with an expected ID fails.
    if (cred.uid != ::geteuid()) return -1;
    return static_cast<int>(cred.pid);
  }

  base::Result<> SetDeadline(base::Clock::time_point deadline) override {
    std::lock_guard lock(mu_);
    deadline_ = deadline;
    return base::Ok();
  }

  base::Result<std::size_t> Read(char* buffer, std::size_t size) override {
    for (;;) {
      LUMRIK_TRY(wait(POLLIN));
      const auto n = ::recv(fd_, buffer, size, 0);
      // Readiness may be gone by the time of the call, so EAGAIN goes back to waiting under the
      // same deadline.
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n < 0) return base::Fail(sysError("read", errno));
      return static_cast<std::size_t>(n);
    }
  }

  base::Result<std::size_t> Write(std::string_view data) override {
    for (;;) {
      LUMRIK_TRY(wait(POLLOUT));
      // MSG_NOSIGNAL turns a vanished reader into an EPIPE error instead of a SIGPIPE. Fewer bytes
      // than offered may be taken; the count tells the caller where to go on.
      const auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n < 0) return base::Fail(sysError("write", errno));
      return static_cast<std::size_t>(n);
    }
  }

  // shutdown wakes a pending poll at once; the descriptor itself is closed by the owner.
  void Close() override {
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  base::Result<> wait(short events) {
    for (;;) {
      // Calls started after Close fail here. One already in poll is woken by the shutdown and
      // leaves through recv or send, so a pending Read may give 0 and not this error.
      if (closed_.load()) return base::Fail(base::Error("use of closed network connection"));
      std::optional<base::Clock::time_point> deadline;
      {
        // Only the copy is made under the lock, so SetDeadline need not wait for the poll; its new
        // value counts from the next turn of the loop.
        std::lock_guard lock(mu_);
        deadline = deadline_;
      }
      pollfd p{fd_, events, 0};
      const int r = ::poll(&p, 1, pollTimeout(deadline));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return base::Fail(sysError("poll", errno));
      if (r == 0) {
        if (deadline && base::Clock::now() >= *deadline) return base::Fail(ErrIOTimeout);
        continue;
      }
      return base::Ok();
    }
  }

  int fd_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::optional<base::Clock::time_point> deadline_;
};

// mu_ is not held while accepting, so that Close can get in. A single flag records a pending
// accept: run one Accept at a time, and none during destruction.
class posixEndpoint final : public Endpoint {
 public:
  posixEndpoint(int listen_fd, int wake_fd, std::filesystem::path dir, std::string path)
      : listen_fd_(listen_fd), wake_fd_(wake_fd), dir_(std::move(dir)), path_(std::move(path)) {}
  ~posixEndpoint() override {
    (void)Close();
    ::close(wake_fd_);
  }

  base::Result<std::unique_ptr<Conn>> Accept() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return base::Fail(ErrEndpointClosed);
      accepting_ = true;
    }
    auto result = acceptOne();
    std::lock_guard lock(mu_);
    accepting_ = false;
    // Close may have come in while acceptOne was running, even after a client was taken; that
    // connection is then dropped with result.
    if (closed_) {
      closeListener();
      return base::Fail(ErrEndpointClosed);
    }
    return result;
  }

  base::Result<> Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return close_result_;
    closed_ = true;
    std::error_code ec;
    // The socket goes first, as remove deletes a directory only when it is empty.
    std::filesystem::remove(path_, ec);
    std::filesystem::remove(dir_, ec);
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    // A pending accept closes the listener itself once it has woken up.
    if (!accepting_) closeListener();
    return close_result_;
  }

  std::string Path() const override { return path_; }

 private:
  base::Result<std::unique_ptr<Conn>> acceptOne() {
    for (;;) {
      pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      const int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return base::Fail(sysError("poll", errno));
      // Looked at before the listener, so closing wins over a client arriving at the same moment.
      // The eventfd is never read and stays readable once written.
      if (p[1].revents) return base::Fail(ErrEndpointClosed);
      // The listener is non-blocking: if the client has left since poll, accept4 returns instead
      // of blocking where the wake descriptor is not watched.
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        return base::Fail(sysError("accept", errno));
      }
      return std::unique_ptr<Conn>(std::make_unique<posixConn>(fd));
    }
  }

  void closeListener() {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
  }

  int listen_fd_;
  int wake_fd_;
  std::filesystem::path dir_;
  std::string path_;
  std::mutex mu_;
  bool closed_ = false;
  bool accepting_ = false;
  base::Result<> close_result_;
};

}  // namespace

base::Result<std::unique_ptr<Endpoint>> ListenNative(std::string_view name) {
  std::error_code ec;
  auto base_dir = std::filesystem::temp_directory_path(ec);
  if (ec) base_dir = "/tmp";
  std::string tmpl = (base_dir / "lumrik-ipc-XXXXXX").string();
  // mkdtemp makes the directory fresh with mode 0700: only this user can enter it.
  if (!::mkdtemp(tmpl.data())) return base::Fail(sysError("mkdtemp", errno));
  const std::filesystem::path dir = tmpl;
  const std::string path = (dir / ("lumrik-config-" + std::string(name))).string();
  // Removes the fresh directory with whatever is in it. The error argument is built before the
  // call, so the removal cannot disturb the errno it reports.
  auto fail = [&](base::Error err) -> base::Result<std::unique_ptr<Endpoint>> {
    std::filesystem::remove_all(dir, ec);
    return base::Fail(std::move(err));
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its final zero byte. Under /tmp with a 32-digit name it has 22 + 1 +
  // 14 + 32 = 69 characters, which fits the 108 bytes of Linux.
  if (path.size() >= sizeof addr.sun_path)
    return fail(base::Errorf("socket path {} is too long", path));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(sysError("socket", errno));
  // One client at a time, as the pipe has one instance.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 1) != 0) {
    const int code = errno;
    ::close(fd);
    return fail(sysError("listen unix " + path, code));
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int code = errno;
    ::close(fd);
    return fail(sysError("eventfd", code));
  }
  return std::unique_ptr<Endpoint>(std::make_unique<posixEndpoint>(fd, wake, dir, path));
}

}  // namespace lumrik::configipc::detail
