// POSIX stand-ins: a pin is an O_PATH descriptor whose device and inode are checked
// against the path; the protected access list is owner root plus exact mode bits.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/sha256.hpp"
#include "base/text.hpp"
#include "internal/installstate/installstate.hpp"
#include "internal/installstate/paths.hpp"
#include "internal/updatepayload/updatepayload.hpp"

namespace lumrik::installstate {

namespace fs = std::filesystem;

namespace {

// The code is a parameter because a later call such as close may overwrite errno; callers save it
// first where needed.
base::Error sysError(std::string_view op, const std::string& path, int code) {
  return base::Errorf("{} {}: {}", op, path, base::text::ToLowerASCII(std::strerror(code)));
}

// lstat is used so that a link at the path counts as a different object, even when it leads to the
// one that is open. Any failed call also counts as not the same.
bool sameObject(int fd, const std::string& path) {
  struct stat a, b;
  return ::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

}  // namespace

namespace detail {

// The flag for sharing writes has no POSIX counterpart and is ignored.
base::Result<Release> OpenDirectoryPin(const std::string& path, bool) {
  // With O_PATH, O_NOFOLLOW opens a final link itself instead of failing, so the S_ISDIR test
  // below is what turns links away.
  const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(sysError("open", path, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || !sameObject(fd, path)) {
    ::close(fd);
    return base::Failf("cannot pin a reparse point or nondirectory");
  }
  // The descriptor keeps the directory alive but not at its path: it can be renamed away
  // and something else put there, so every use compares device and inode again.
  return Release([fd] { ::close(fd); },
                 [fd, path]() -> base::Result<> {
                   struct stat now;
                   if (::fstat(fd, &now) != 0 || !S_ISDIR(now.st_mode) || !sameObject(fd, path))
                     return base::Failf("pinned directory {} was replaced", path);
                   return base::Ok();
                 });
}

base::Result<Release> CreateGuard(const std::string& dir, const std::string& name) {
  const std::string path = paths::Join(dir, name);
  // O_EXCL makes an existing name an error, even when it is a link, so a guard is never shared
  // with another holder. The mode 0400 applies to later opens and does not limit this descriptor.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400);
  if (fd < 0) return base::Fail(base::Error(base::text::ToLowerASCII(std::strerror(errno))));
  // The name is removed before the descriptor is closed. Both captures are copies, so the release
  // does not depend on the caller's strings.
  return Release([fd, path] {
    ::unlink(path.c_str());
    ::close(fd);
  });
}

base::Result<> MakeDirectory(const std::string& path, unsigned mode) {
  // An existing entry counts as success whatever its type or mode; the mode applies only to a
  // directory made here, and less the umask.
  if (::mkdir(path.c_str(), mode) == 0 || errno == EEXIST) return base::Ok();
  return base::Fail(sysError("mkdir", path, errno));
}

}  // namespace detail

// The struct closes nothing by itself, so FilePin must call Release before it drops or replaces a
// handle.
struct FilePin::Handle {
  int fd = -1;
};

FilePin::FilePin(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
FilePin::FilePin(FilePin&&) noexcept = default;
FilePin& FilePin::operator=(FilePin&& other) noexcept {
  // Without the self-check, assigning a pin to itself would close its own descriptor. The old one
  // is closed first because replacing the pointer alone would leak it.
  if (this != &other) {
    Release();
    handle_ = std::move(other.handle_);
  }
  return *this;
}
FilePin::~FilePin() { Release(); }

void FilePin::Release() {
  // A moved-from pin has a null handle, and a released one holds -1. Both are skipped, so repeated
  // calls close the descriptor once.
  if (handle_ && handle_->fd >= 0) ::close(std::exchange(handle_->fd, -1));
}

// Size and type are checked before hashing, so a wrong file is usually refused without being read.
// Everything goes through the descriptor, so a rename at the path has no effect.
base::Result<> FilePin::Verify(std::int64_t size, std::string_view digest) const {
  if (!handle_ || handle_->fd < 0) return base::Failf("invalid pinned executable");
  struct stat st;
  if (::fstat(handle_->fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != size)
    return base::Failf("file size or type mismatch");
  base::Sha256 hash;
  std::string buffer(1 << 16, '\0');
  off_t offset = 0;
  while (true) {
    // pread takes its own offset and leaves the descriptor's position alone, so Verify can be
    // called repeatedly on one pin.
    const ssize_t n = ::pread(handle_->fd, buffer.data(), buffer.size(), offset);
    if (n < 0) return base::Fail(sysError("read", "pinned file", errno));
    if (n == 0) break;
    hash.Update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    offset += n;
  }
  // The file may have grown or shrunk since fstat, so the bytes actually hashed are compared with
  // the size again.
  if (offset != size) return base::Failf("file size or type mismatch");
  if (!base::text::EqualFoldASCII(hash.HexDigest(), digest))
    return base::Failf("file SHA256 mismatch");
  return base::Ok();
}

base::Result<> FilePin::StillAt(const std::string& path) const {
  if (!handle_ || handle_->fd < 0 || !sameObject(handle_->fd, path))
    return base::Failf("pinned file {} was replaced", path);
  return base::Ok();
}

base::Result<FilePin> PinFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // ELOOP is what O_NOFOLLOW gives for a final link. It gets the same message as a directory or
    // device found below.
    if (errno == ELOOP) return base::Failf("invalid pinned executable");
    return base::Fail(sysError("open", path, errno));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Failf("invalid pinned executable");
  }
  // The descriptor passes to the handle here; from then on the FilePin closes it.
  auto handle = std::make_unique<FilePin::Handle>();
  handle->fd = fd;
  return FilePin(std::move(handle));
}

// Resolves links with the kernel's help even when the end of the path does not exist. It climbs to
// the deepest part that opens, asks /proc for its real name and appends the missing names. If
// /link leads to /a, /link/missing/more becomes /a/missing/more.
base::Result<std::string> CanonicalPath(const std::string& path) {
  std::error_code ec;
  std::string current = fs::absolute(path, ec).lexically_normal().string();
  if (ec) return base::Failf("abs {}: {}", path, ec.message());
  while (current.size() > 1 && current.back() == '/') current.pop_back();
  std::vector<std::string> rest;
  while (true) {
    // O_NOFOLLOW is left out on purpose of the result: the descriptor must refer to the link's
    // target.
    const int fd = ::open(current.c_str(), O_PATH | O_CLOEXEC);
    if (fd >= 0) {
      char buffer[4096];
      const std::string proc = "/proc/self/fd/" + std::to_string(fd);
      const ssize_t n = ::readlink(proc.c_str(), buffer, sizeof buffer);
      // errno is saved before close can change it.
      const int code = errno;
      ::close(fd);
      if (n <= 0) return base::Fail(sysError("readlink", proc, code));
      // readlink cuts long names without an error, so a completely filled buffer is treated as too
      // long.
      if (static_cast<std::size_t>(n) >= sizeof buffer)
        return base::Failf("canonical path exceeds limit");
      fs::path out(std::string(buffer, static_cast<std::size_t>(n)));
      // Names were collected from the leaf upward, so they are appended in reverse: {more,
      // missing} gives missing/more.
      for (auto it = rest.rbegin(); it != rest.rend(); ++it) out /= *it;
      return paths::Clean(out.string());
    }
    const int code = errno;
    const std::string parent = fs::path(current).parent_path().string();
    // Only a missing entry, or a file where a directory was expected, lets the search go up. Other
    // errors such as a denied open end it, and so does reaching the top, which would otherwise
    // loop.
    if ((code != ENOENT && code != ENOTDIR) || parent == current || parent.empty())
      return base::Fail(sysError("open", current, code));
    rest.push_back(fs::path(current).filename().string());
    current = parent;
  }
}

base::Result<> ValidateSystemInstallRoot(const std::string& canonical) {
  // The system's own trees stand for the Windows directory; the shared roots for Program
  // Files, ProgramData and the profile folder.
  for (const char* system :
       {"/usr", "/etc", "/bin", "/sbin", "/lib", "/lib64", "/boot", "/dev", "/proc", "/sys"})
    if (Same(canonical, system) || Child(system, canonical))
      return base::Failf("Windows directories cannot be product installations");
  std::vector<std::string> shared{"/opt", "/srv", "/var/lib"};
  // An unset or empty HOME adds nothing to the list.
  if (const char* home = std::getenv("HOME"); home && *home) shared.emplace_back(home);
  for (const std::string& root : shared)
    if (Same(canonical, root))
      return base::Failf("a shared system/user root cannot be an installation directory");
  return base::Ok();
}

base::Result<User> CurrentUser() {
  User user;
  user.SID = "uid:" + std::to_string(::geteuid());
  const char* session = std::getenv("XDG_SESSION_ID");
  char* end = nullptr;
  const unsigned long parsed = session ? std::strtoul(session, &end, 10) : 0;
  // The variable counts only if the whole text is a number: "12" gives 12, while "c2" or an empty
  // value falls back to the process session id.
  user.SessionID = session && *session && end && *end == '\0'
                       ? static_cast<std::uint32_t>(parsed)
                       : static_cast<std::uint32_t>(::getsid(0));
  // The first variable that is set and not empty wins, and only HOME gets the ".local/share"
  // suffix.
  if (const char* v = std::getenv("LOCALAPPDATA"); v && *v) {
    user.LocalAppData = v;
  } else if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) {
    user.LocalAppData = x;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    user.LocalAppData = std::string(home) + "/.local/share";
  } else {
    return base::Failf("the local application data folder is unknown");
  }
  return user;
}

namespace {

// The access list in mode bits: owner root (Builtin Administrators) with full access, and
// read and execute for the trustee: everyone for a shared folder, else the user's group.
base::Result<> compareSecurity(const struct stat& st, bool shared) {
  if (st.st_uid != 0)
    return base::Failf("protected update directory owner is not Builtin Administrators");
  // The mask includes the setuid, setgid and sticky bits, so 02750 does not pass as 0750.
  const unsigned mode = st.st_mode & 07777;
  const unsigned want = shared ? 0755 : 0750;
  if (mode != want)
    return base::Fail(base::Wrap(base::Errorf("mode {:04o}, want {:04o}", mode, want),
                                 "protected update directory ACL is not trusted"));
  // With mode 0750 the group decides who can read, so it must be the caller's effective group. A
  // shared folder is readable by everyone and needs no such test.
  if (!shared && st.st_gid != ::getegid())
    return base::Fail(base::Wrap(base::Errorf("group {} is not the user's", st.st_gid),
                                 "protected update directory ACL is not trusted"));
  return base::Ok();
}

}  // namespace

base::Result<> ValidateProtectedDirectory(const std::string& path) {
  LUMRIK_TRY(updatepayload::CheckPlainPath(path));
  // O_PATH with O_NOFOLLOW yields a descriptor for the link itself, so a link gets its own message
  // below instead of an open error.
  const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return base::Fail(base::Wrap(sysError("open", path, errno), "open protected update directory"));
  struct stat st;
  const int rc = ::fstat(fd, &st);
  const int code = errno;
  ::close(fd);
  if (rc != 0)
    return base::Fail(
        base::Wrap(sysError("fstat", path, code), "inspect protected update directory handle"));
  if (S_ISLNK(st.st_mode))
    return base::Failf("protected update directory must not be a reparse point");
  if (!S_ISDIR(st.st_mode)) return base::Failf("protected update path must be a directory");
  // The expected mode follows from the last path element, after cleaning so that a trailing slash
  // does not hide it.
  const std::string last = fs::path(paths::Clean(path)).filename().string();
  const bool shared = last == ".lumrik-install" || last == ".lumrik-update";
  auto first = compareSecurity(st, shared);
  // The update folder may be shared (0755) or secured for one user (0750 with the user's group).
  // If both fail, the error reported is that of the second comparison.
  if (!first && last == ".lumrik-update") return compareSecurity(st, false);
  return first;
}

}  // namespace lumrik::installstate
