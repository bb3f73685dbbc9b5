/*
 * Keeps the desktop state as JSON text in one file and lets processes share it through flock. Read
 * loads it under a shared lock; Update holds an exclusive lock from the load through the change to
 * the store, so no other Update can slip in between and be lost. AddWindow and RemoveWindowsOf are
 * changes passed to Update. The lock lasts as long as the lockedFile object, which closes its
 * descriptor at the end of each operation.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/json.hpp"
#include "launcher/internal/browser/desktop/desktop.hpp"

namespace lumrik::desktop {

namespace {

base::Error sysError(std::string_view call, const std::string& path, int code) {
  return base::Errorf("{} {}: {}", call, path, std::strerror(code));
}

class lockedFile {
 public:
  static base::Result<lockedFile> Open(const std::string& path, bool exclusive) {
    // Creates a missing file even for a plain Read; its empty text then loads as the default
    // State.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return base::Fail(sysError("open", path, errno));
    while (::flock(fd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return base::Fail(sysError("lock", path, code));
    }
    return lockedFile(fd);
  }
  // The source is left with -1, so only one object closes the descriptor and the lock is not
  // released early.
  lockedFile(lockedFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~lockedFile() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }

  base::Result<State> Load(const std::string& path) const {
    std::string text;
    char buf[4096];
    for (off_t off = 0;;) {
      const auto n = ::pread(fd_, buf, sizeof buf, off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(sysError("read", path, errno));
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
    State state;
    if (text.empty()) return state;
    LUMRIK_TRY(base::json::DecodeLenient(text, state));
    return state;
  }

  base::Result<> Store(const std::string& path, const State& state) const {
    const std::string text = base::json::EncodeRecord(state);
    // Emptied first, or a shorter new text would leave the tail of the old one behind it.
    if (::ftruncate(fd_, 0) != 0) return base::Fail(sysError("truncate", path, errno));
    std::size_t done = 0;
    while (done < text.size()) {
      const auto n =
          ::pwrite(fd_, text.data() + done, text.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      // A write of 0 bytes counts as failure, as the loop would otherwise not end.
      if (n <= 0) return base::Fail(sysError("write", path, errno));
      done += static_cast<std::size_t>(n);
    }
    return base::Ok();
  }

 private:
  explicit lockedFile(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace

std::string Path() {
  const char* p = std::getenv("LUMRIK_DESKTOP");
  return p ? p : "";
}

base::Result<State> Read(const std::string& path) {
  auto file = LUMRIK_TRY(lockedFile::Open(path, false));
  return file.Load(path);
}

base::Result<> Update(const std::string& path, const std::function<void(State&)>& change) {
  auto file = LUMRIK_TRY(lockedFile::Open(path, true));
  State state = LUMRIK_TRY(file.Load(path));
  // The change must not call Read or Update on the same path: that opens the file anew and would
  // wait for the lock held here.
  change(state);
  return file.Store(path, state);
}

base::Result<std::uint64_t> AddWindow(const std::string& path, Window window) {
  std::uint64_t handle = 0;
  LUMRIK_TRY(Update(path, [&](State& s) {
    // Replaces any handle the caller set. On an empty desktop the first window gets 1 and Next
    // becomes 2, leaving 0 free to mean none.
    handle = s.Next++;
    window.Handle = handle;
    s.Windows.insert(s.Windows.begin(), window);
  }));
  return handle;
}

base::Result<> RemoveWindowsOf(const std::string& path, int pid) {
  return Update(path, [&](State& s) {
    std::erase_if(s.Windows, [&](const Window& w) {
      // Cleared while the window is still at hand, so Foreground does not keep the handle of a
      // removed window.
      if (w.PID == pid && s.Foreground == w.Handle) s.Foreground = 0;
      return w.PID == pid;
    });
  });
}

}  // namespace lumrik::desktop
