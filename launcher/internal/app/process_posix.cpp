#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "launcher/internal/app/app.hpp"
#include "launcher/internal/app/internal.hpp"

extern char** environ;

namespace lumrik::app {

std::map<std::string, std::string> platform::TakeEnvironment(std::string_view prefix) {
  std::map<std::string, std::string> taken;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || !entry.starts_with(prefix)) continue;
    taken.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  for (const auto& [name, value] : taken) ::unsetenv(name.c_str());
  return taken;
}

base::Result<std::filesystem::path> ExecutablePath() {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return base::Failf("readlink /proc/self/exe: {}", std::strerror(errno));
  if (static_cast<std::size_t>(n) >= buf.size())
    return base::Failf("readlink /proc/self/exe: path too long");
  buf.resize(static_cast<std::size_t>(n));
  return std::filesystem::path(buf);
}

namespace {

std::atomic<int> g_interrupt_fd{-1};

void OnSignal(int) {
  const int saved = errno;
  const int fd = g_interrupt_fd.load();
  if (fd >= 0) {
    const char byte = 1;
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

class PosixInterruptWatcher final : public InterruptWatcher {
 public:
  PosixInterruptWatcher(int read_fd, int write_fd, int stop_read, int stop_write,
                        struct sigaction old_int, struct sigaction old_term,
                        std::function<void()> fn)
      : read_fd_(read_fd),
        write_fd_(write_fd),
        stop_read_(stop_read),
        stop_write_(stop_write),
        old_int_(old_int),
        old_term_(old_term) {
    task_ = std::thread([this, fn = std::move(fn)] {
      for (;;) {
        pollfd fds[2] = {{stop_read_, POLLIN, 0}, {read_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        if (fds[0].revents) return;
        char buf[16];
        if (::read(read_fd_, buf, sizeof(buf)) > 0) fn();
      }
    });
  }
  ~PosixInterruptWatcher() override {
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    g_interrupt_fd.store(-1);
    const char byte = 1;
    (void)!::write(stop_write_, &byte, 1);
    task_.join();
    for (int fd : {read_fd_, write_fd_, stop_read_, stop_write_}) ::close(fd);
  }

 private:
  int read_fd_, write_fd_, stop_read_, stop_write_;
  struct sigaction old_int_, old_term_;
  std::thread task_;
};

}  // namespace

base::Result<std::unique_ptr<InterruptWatcher>> InterruptWatcher::Start(
    std::function<void()> on_interrupt) {
  int signal_pipe[2], stop_pipe[2];
  if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
    return base::Failf("pipe: {}", std::strerror(errno));
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(signal_pipe[0]);
    ::close(signal_pipe[1]);
    return base::Failf("pipe: {}", std::strerror(err));
  }
  g_interrupt_fd.store(signal_pipe[1]);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  struct sigaction old_int {
  }, old_term{};
  ::sigaction(SIGINT, &action, &old_int);
  ::sigaction(SIGTERM, &action, &old_term);
  return std::unique_ptr<InterruptWatcher>(std::make_unique<PosixInterruptWatcher>(
      signal_pipe[0], signal_pipe[1], stop_pipe[0], stop_pipe[1], old_int, old_term,
      std::move(on_interrupt)));
}

}  // namespace lumrik::app
