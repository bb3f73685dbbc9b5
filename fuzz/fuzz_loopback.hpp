// A loopback client for the targets that feed a real listener: the input goes out on a
// fresh connection, the sending side is closed, and everything the peer writes until it
// closes comes back. A peer that neither answers nor closes within the limit is a fault.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"

namespace lumrik::fuzz {

// Millions of connections in a run would otherwise leave the ephemeral ports in TIME_WAIT.
inline void CloseWithoutTimeWait(int fd) {
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
}

struct Exchanged {
  std::string answer;
  bool reset = false;  // the peer reset the connection: part of the answer may be lost
};

inline Exchanged Exchange(std::uint16_t port, std::string_view request, int limit_ms = 10000) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc != 0 && errno == EINTR) {
    // A signal (the fuzzer's timers) cut the call short; the connection goes on by itself,
    // so wait for it instead of counting the interruption as a refusal.
    pollfd p{fd, POLLOUT, 0};
    int ready;
    while ((ready = ::poll(&p, 1, limit_ms)) < 0 && errno == EINTR) {
    }
    int err = ready > 0 ? 0 : ETIMEDOUT;
    socklen_t len = sizeof err;
    if (ready > 0) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    rc = err == 0 ? 0 : -1;
    errno = err;
  }
  FUZZ_CHECK(rc == 0, std::string("connect: ") + std::strerror(errno));

  Exchanged out;
  std::size_t sent = 0;
  bool writing = true;
  char buf[16384];
  for (;;) {
    if (writing && sent == request.size()) {
      ::shutdown(fd, SHUT_WR);
      writing = false;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    const int ready = ::poll(&p, 1, limit_ms);
    if (ready < 0 && errno == EINTR) continue;
    FUZZ_CHECK(ready > 0,
               "the peer neither answered nor closed the connection: " + std::string(request));
    if (writing && (p.revents & POLLOUT)) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else {
        writing = false;  // the peer stopped reading: what it answers still counts
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        out.answer.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      out.reset = n < 0;
      break;
    }
  }
  CloseWithoutTimeWait(fd);
  return out;
}

}  // namespace lumrik::fuzz
