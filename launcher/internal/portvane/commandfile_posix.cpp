#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "launcher/internal/portvane/commandfile.hpp"
#include "launcher/internal/portvane/internal.hpp"
#include "launcher/internal/portvane/portvane.hpp"

namespace lumrik::portvane {

namespace {
base::Error Sys(std::string_view doing, int err) {
  return base::Wrap(base::Error(std::strerror(err)), doing);
}
}  // namespace

base::Result<std::string> CreateCommandFile(const std::string& dir, std::string_view content) {
  std::string path;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    path = (std::filesystem::path(dir) / ("api-" + LUMRIK_TRY(NewID()).substr(0, 12) + ".json"))
               .string();
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return base::Fail(Sys("create gateway api config", errno));
  }
  if (fd < 0) return base::Fail(Sys("create gateway api config", EEXIST));
  auto fail = [&](std::string_view doing, int err) {
    unlink(path.c_str());
    return base::Fail(Sys(doing, err));
  };
  for (std::size_t done = 0; done < content.size();) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return fail("encode gateway api config", err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (close(fd) != 0) return fail("close gateway api config", errno);
  return path;
}

}  // namespace lumrik::portvane
