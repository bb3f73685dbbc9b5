#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/wakefd.hpp"
#include "launcher/internal/app/probe.hpp"

namespace lumrik::app::platform {

struct ProbeOutputPipe::Impl {
  int read = -1;
  int write = -1;
  ~Impl() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

ProbeOutputPipe::ProbeOutputPipe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ProbeOutputPipe::~ProbeOutputPipe() = default;

base::Result<std::unique_ptr<ProbeOutputPipe>> ProbeOutputPipe::Open() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return base::Failf("pipe: {}", std::error_code(errno, std::system_category()).message());
  auto impl = std::make_unique<Impl>();
  impl->read = fds[0];
  impl->write = fds[1];
  return std::unique_ptr<ProbeOutputPipe>(new ProbeOutputPipe(std::move(impl)));
}

int ProbeOutputPipe::ChildEnd() const { return impl_->write; }

void ProbeOutputPipe::CloseChildEnd() {
  if (impl_->write >= 0) ::close(impl_->write);
  impl_->write = -1;
}

std::optional<base::Error> ProbeOutputPipe::CopyTo(BoundedProbeOutput& out,
                                                   const base::Context& stop) {
  std::optional<base::Error> refused;
  auto wake = base::ContextFd::Open(stop);
  if (!wake) return wake.error();
  char buf[16384];
  while (!refused) {
    pollfd fds[2] = {{impl_->read, POLLIN, 0}, {wake->Fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;
    if (!fds[0].revents) continue;
    const ssize_t got = ::read(impl_->read, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (auto wrote = out.Write(std::string_view(buf, static_cast<std::size_t>(got))); !wrote)
      refused = wrote.error();
  }
  ::close(impl_->read);
  impl_->read = -1;
  return refused;
}

}  // namespace lumrik::app::platform
