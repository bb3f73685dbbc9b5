#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "launcher/internal/shutdownsignal/event.hpp"

namespace lumrik::shutdownsignal::platform {
namespace {

base::Error Errno(std::string_view call, int err) {
  return base::Wrap(base::file::SystemCodeError(std::error_code(err, std::system_category())),
                    call);
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      (void)Close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { (void)Close(); }
  int get() const { return fd_; }
  base::Result<> Close() {
    if (fd_ < 0) return base::Ok();
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) return base::Fail(Errno("close", errno));
    return base::Ok();
  }

 private:
  int fd_ = -1;
};

class FdEvent final : public Event {
 public:
  explicit FdEvent(Fd fd) : fd(std::move(fd)) {}
  base::Result<> Close() override { return fd.Close(); }
  Fd fd;
};

int FdOf(Event& e) { return static_cast<FdEvent&>(e).fd.get(); }

// The "Local\" namespace of Windows is one per user logon; here the user ID and the
// login session (XDG_SESSION_ID, when the session manager sets it) take its place.
base::Result<sockaddr_un> AddressFor(std::string_view name, socklen_t& len) {
  const char* session = std::getenv("XDG_SESSION_ID");
  std::string abstract =
      fmt::format("lumrik-event/{}/{}/{}", ::geteuid(), session ? session : "", name);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (abstract.size() + 1 > sizeof(addr.sun_path) || abstract.find('\0') != std::string::npos)
    return base::Failf("event name {} cannot be represented", name);
  addr.sun_path[0] = '\0';  // abstract namespace: no file, gone with the last socket
  std::memcpy(addr.sun_path + 1, abstract.data(), abstract.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract.size());
  return addr;
}

// Only the same user (or the system) may set a user's events, as the default security
// of a Windows event allows.
bool PeerAllowed(int conn) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid() || cred.uid == 0;
}

// Who holds a bound event name: the user ID of the listening socket, nullopt when it does
// not take connections. The name includes our user ID, but any local user can bind it.
base::Result<std::optional<uid_t>> HolderOf(const sockaddr_un& addr, socklen_t len) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return base::Fail(Errno("socket", errno));
  const timeval limit{5, 0};  // a holder that stopped accepting must not hang the start
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    if (errno == EINTR) continue;
    if (errno == ECONNREFUSED || errno == ENOENT) return std::optional<uid_t>();
    return base::Fail(Errno("connect", errno));
  }
  ucred cred{};
  socklen_t size = sizeof(cred);
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0)
    return base::Fail(Errno("getsockopt", errno));
  return std::optional<uid_t>(cred.uid);
}

}  // namespace

base::Result<> CheckEventName(std::string_view name) {
  socklen_t len = 0;
  LUMRIK_TRY(AddressFor(name, len));
  return base::Ok();
}

base::Result<Created> CreateNamedEvent(std::string_view name) {
  socklen_t len = 0;
  const sockaddr_un addr = LUMRIK_TRY(AddressFor(name, len));
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return base::Fail(Errno("socket", errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    if (errno == EADDRINUSE) {
      // Another user's socket under our name would pass for a running launcher of ours;
      // one that takes no connections is a launcher between bind and listen, or gone.
      const auto holder = LUMRIK_TRY(HolderOf(addr, len));
      if (holder && *holder != ::geteuid())
        return base::Failf("event {} is held by another user (user ID {})", name, *holder);
      Created existed;
      existed.already_existed = true;
      existed.close_error = base::ErrorOf(fd.Close());
      return existed;
    }
    return base::Fail(Errno("bind", errno));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) return base::Fail(Errno("listen", errno));
  Created created;
  created.event = std::make_unique<FdEvent>(std::move(fd));
  return created;
}

base::Result<std::unique_ptr<Event>> CreateCancelEvent() {
  Fd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (fd.get() < 0) return base::Fail(Errno("eventfd", errno));
  return std::unique_ptr<Event>(std::make_unique<FdEvent>(std::move(fd)));
}

base::Result<> SetCancelEvent(Event& cancel) {
  const std::uint64_t one = 1;
  // A full counter still reads as set, so EAGAIN is success.
  if (::write(FdOf(cancel), &one, sizeof(one)) < 0 && errno != EAGAIN)
    return base::Fail(Errno("write", errno));
  return base::Ok();
}

base::Result<std::unique_ptr<Event>> OpenNamedEvent(std::string_view name) {
  socklen_t len = 0;
  const sockaddr_un addr = LUMRIK_TRY(AddressFor(name, len));
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return base::Fail(Errno("socket", errno));
  // A listener that stopped accepting must not hang the caller for ever.
  const timeval limit{5, 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    if (errno == EINTR) continue;
    if (errno == ECONNREFUSED || errno == ENOENT) return std::unique_ptr<Event>();
    return base::Fail(Errno("connect", errno));
  }
  return std::unique_ptr<Event>(std::make_unique<FdEvent>(std::move(fd)));
}

base::Result<> SetNamedEvent(Event& opened) {
  const char byte = 1;
  for (;;) {
    const ssize_t n = ::send(FdOf(opened), &byte, 1, MSG_NOSIGNAL);
    if (n == 1) return base::Ok();
    if (n < 0 && errno == EINTR) continue;
    return base::Fail(Errno("send", n < 0 ? errno : EIO));
  }
}

base::Result<Woken> WaitNamedOrCancel(Event& named, Event& cancel,
                                      const std::atomic<bool>& abandoned,
                                      std::chrono::milliseconds recheck) {
  const int slice = static_cast<int>(std::clamp<std::int64_t>(recheck.count(), 1, 60'000));
  // Connections that have not delivered their byte yet; a silent client cannot block
  // the others, and the oldest is dropped when too many pile up.
  constexpr std::size_t kMaxPending = 16;
  std::vector<Fd> pending;
  for (;;) {
    std::vector<pollfd> fds{{FdOf(cancel), POLLIN, 0}, {FdOf(named), POLLIN, 0}};
    for (const Fd& c : pending) fds.push_back({c.get(), POLLIN, 0});
    const int ready = ::poll(fds.data(), fds.size(), slice);
    if (ready < 0 && errno != EINTR) return base::Fail(Errno("poll", errno));
    if (abandoned.load()) return Woken::kCancel;
    if (ready <= 0) continue;
    if (fds[0].revents) return Woken::kCancel;
    for (std::size_t i = pending.size(); i-- > 0;) {
      if (!fds[i + 2].revents) continue;
      char byte = 0;
      const ssize_t n = ::recv(pending[i].get(), &byte, 1, MSG_DONTWAIT);
      if (n == 1) return Woken::kNamed;
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (fds[1].revents & (POLLERR | POLLNVAL)) return base::Fail(Errno("poll", EBADF));
    if (fds[1].revents & POLLIN) {
      Fd conn(::accept4(FdOf(named), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (conn.get() < 0) {
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
        return base::Fail(Errno("accept", errno));
      }
      if (!PeerAllowed(conn.get())) continue;
      if (pending.size() >= kMaxPending) pending.erase(pending.begin());
      pending.push_back(std::move(conn));
    }
  }
}

}  // namespace lumrik::shutdownsignal::platform
