/*
 * Creates a file that must not exist yet, writes the content and syncs it before closing; the
 * first failure is the one returned.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "launcher/internal/app/run.hpp"

namespace lumrik::app::platform {

base::Result<> CreateNewFileDurably(const std::filesystem::path& path, std::string_view content) {
  auto sys = [&](std::string_view op, int err) {
    return base::Errorf("{} {}: {}", op, path.string(), std::generic_category().message(err));
  };
  // O_EXCL makes open fail with EEXIST on an existing path, so nothing is overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(sys("open", errno));
  std::optional<base::Error> failed;
  if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
    failed = sys("write", errno);
  else if (::fsync(fd) != 0)
    failed = sys("sync", errno);
  // Closed after a failure too, but an earlier error wins.
  if (::close(fd) != 0 && !failed) failed = sys("close", errno);
  return base::FromOptional(std::move(failed));
}

}  // namespace lumrik::app::platform
