// POSIX stand-ins: symbolic links play the reparse points, owner and mode bits (0600)
// the protected access list, and /proc/self/fd the final path of a handle.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/file.hpp"

namespace lumrik::base::file {
namespace {

// Takes the code as an argument instead of reading errno, so callers can save it before cleaning
// up, or pass one of their own such as ENOTDIR.
base::Error sysError(std::string_view op, const std::string& path, int code) {
  return base::Error(fmt::format("{} {}: {}", op, path, std::strerror(code)))
      .WithDetail(
          SystemError{std::error_code(code, std::system_category()), std::string(op), path});
}

// Link can only come from a stat that did not follow the name. FIFOs, sockets and devices end up
// as Other.
FileInfo fromStat(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode))
    info.kind = EntryKind::Regular;
  else if (S_ISDIR(st.st_mode))
    info.kind = EntryKind::Directory;
  else if (S_ISLNK(st.st_mode))
    info.kind = EntryKind::Link;
  else
    info.kind = EntryKind::Other;
  info.device = static_cast<std::uint64_t>(st.st_dev);
  info.index = static_cast<std::uint64_t>(st.st_ino);
  info.size = static_cast<std::int64_t>(st.st_size);
  return info;
}

}  // namespace

bool SystemError::NotFound() const {
  // ENOTDIR counts as well: below a plain file "f", the path "f/x" cannot exist. Comparing with
  // std::errc matches codes of both the system and the generic category.
  return code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory;
}

base::Result<std::optional<FileInfo>> InspectEntry(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Narrower than SystemError::NotFound: ENOTDIR is returned as an error here, not as a missing
    // entry.
    if (errno == ENOENT) return std::optional<FileInfo>();
    return base::Fail(sysError("lstat", path, errno));
  }
  return std::optional<FileInfo>(fromStat(st));
}

base::Result<bool> PathEntryIsReparsePoint(const std::string&, const FileInfo& info) {
  // Makes no system call of its own, so info must come from InspectEntry; information taken
  // through the link would show its target's kind.
  return info.kind == EntryKind::Link;
}

base::Result<std::string> AbsolutePath(std::string_view path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) return base::Fail(base::Error(fmt::format("{}: {}", path, ec.message())));
  // Purely textual: "/a/../b" becomes "/b" without asking the disk. Trailing slashes are then cut,
  // since lstat on "link/" would follow the link and hide it from the guard; the size test keeps
  // "/" itself.
  std::string cleaned = p.lexically_normal().string();
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  return cleaned;
}

bool SamePathText(std::string_view a, std::string_view b) { return a == b; }

base::Result<> CloseDescriptor(int fd, const std::string& path) {
  // Not retried on EINTR, because Linux has released the descriptor by then and the number may
  // already belong to another file.
  if (::close(fd) != 0) return base::Fail(sysError("close", path, errno));
  return {};
}

base::Result<> File::Write(std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(sysError("write", path_, errno));
    // A partial count only advances done: if 4 of 10 bytes were written, the next call asks for
    // the other 6. A count of zero makes no progress and would loop for ever, so it is an error.
    if (n == 0) return base::Fail(base::Error("short write"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

base::Result<std::string> File::ReadUpTo(std::size_t max) {
  std::string out;
  std::array<char, 65536> buf;
  while (out.size() < max) {
    // Never asks for more than is left: with max 100000 the first read wants 65536 bytes and, if
    // that is filled, the second 34464. A result of max bytes therefore does not tell whether the
    // file goes on.
    std::size_t want = std::min(buf.size(), max - out.size());
    ssize_t n = ::read(fd_, buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(sysError("read", path_, errno));
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

base::Result<> File::Flush() {
  if (::fsync(fd_) != 0) return base::Fail(sysError("sync", path_, errno));
  return {};
}

base::Result<FileInfo> File::Info() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return base::Fail(sysError("stat", path_, errno));
  return fromStat(st);
}

base::Result<File> CreateTemporaryFile(const std::string& dir, std::string_view prefix,
                                       std::string_view suffix) {
  for (int attempt = 0;; ++attempt) {
    std::string path = (std::filesystem::path(dir) / TemporaryFileName(prefix, suffix)).string();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return File(fd, path);
    // Each attempt draws a new name, and only a clash is worth another. The 101st clash in a row
    // is returned as the error.
    if (errno != EEXIST || attempt >= 100) return base::Fail(sysError("open", path, errno));
  }
}

base::Result<> CreateDirectories(const std::string& dir, unsigned mode) {
  std::filesystem::path p(dir);
  std::vector<std::filesystem::path> missing;
  // Climbs until something exists, noting what is missing. For a relative "a/b" the parents are
  // "a" and then the empty path, which ends the loop.
  for (; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) return base::Fail(sysError("mkdir", p.string(), errno));
    missing.push_back(p);
    if (p.parent_path() == p) break;
  }
  // Parents first, as mkdir makes one level only. EEXIST is accepted because another process may
  // have made the directory meanwhile, and because "a/b/" lists "a/b" twice.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST)
      return base::Fail(sysError("mkdir", it->string(), errno));
  struct stat st {};
  // EEXIST above may have meant a plain file, so the result is checked. Unlike the lstat above,
  // stat follows links, so a link to a directory passes.
  if (::stat(dir.c_str(), &st) != 0) return base::Fail(sysError("mkdir", dir, errno));
  if (!S_ISDIR(st.st_mode)) return base::Fail(sysError("mkdir", dir, ENOTDIR));
  return {};
}

base::Result<std::optional<std::vector<std::string>>> ListDirectoryNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) return std::optional<std::vector<std::string>>();
    return base::Fail(sysError("open", dir, errno));
  }
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on failure; only errno, cleared before each call,
    // tells them apart.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) break;
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int code = errno;
  ::closedir(d);
  if (code != 0) return base::Fail(sysError("readdir", dir, code));
  return std::optional<std::vector<std::string>>(std::move(names));
}

base::Result<> RemoveFile(const std::string& path) {
  // A name already gone is success, which lets TemporaryName clean up after its file was moved
  // away. A link is removed itself, not its target.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return base::Fail(sysError("remove", path, errno));
  return {};
}

base::Result<> ProtectFile(File& file) {
  if (!file.IsOpen()) return base::Fail(base::Error("profile sync file is unavailable"));
  // A second handle on the name itself, not through a link planted there.
  int byName = ::open(file.Path().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (byName < 0) return base::Fail(sysError("open", file.Path(), errno));
  struct stat named {};
  int rc = ::fstat(byName, &named);
  int code = errno;
  ::close(byName);
  if (rc != 0) return base::Fail(sysError("stat", file.Path(), code));
  auto own = LUMRIK_TRY(file.Info());
  FileInfo namedInfo = fromStat(named);
  // O_PATH with O_NOFOLLOW opens a link itself instead of failing, so the kind has to be tested
  // here. Device and inode must then match the open file.
  if (namedInfo.kind == EntryKind::Link || !namedInfo.SameFile(own))
    return base::Fail(base::Error("profile sync file identity changed"));
  // Owner only; root stands in for LocalSystem, which needs no grant here.
  if (named.st_uid != ::geteuid())
    return base::Fail(base::Error("profile sync file identity changed"));
  // Changes the mode through the file's own descriptor, so it reaches the file just compared even
  // if the name is replaced now.
  if (::fchmod(file.Handle(), 0600) != 0) return base::Fail(sysError("chmod", file.Path(), errno));
  return {};
}

base::Result<File> OpenNoFollow(const std::string& path) {
  // O_NONBLOCK keeps a FIFO planted at the name from blocking the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Fail(sysError("open", path, errno));
  // The flag was wanted for the open alone; it is cleared so that later reads wait for data as
  // usual.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return File(fd, path);
}

base::Result<File> CreateNewFile(const std::string& path) {
  // The system call would see only the name up to a NUL.
  if (path.find('\0') != std::string::npos) return base::Fail(sysError("open", path, EINVAL));
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(sysError("open", path, errno));
  return File(fd, path);
}

base::Result<std::string> FinalHandlePath(const File& file) {
  std::string link = fmt::format("/proc/self/fd/{}", file.Handle());
  std::string buf(512, '\0');
  while (true) {
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return base::Fail(sysError("readlink", link, errno));
    // readlink cuts a long path without saying so. A result that fills the buffer may be
    // incomplete: 511 bytes are accepted, 512 lead to another try with 1024.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// Links are not resolved here; OpenGuardedFile puts both paths through this same step before
// comparing them.
base::Result<std::string> CanonicalPath(std::string_view path) { return AbsolutePath(path); }

base::Result<bool> EntryOwnedByProcessUser(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return base::Fail(base::Error(fmt::format("inspect {}: {}", path, std::strerror(errno))));
  // Compares the effective user, and for a link the link's own owner. A missing entry is an error
  // above, not a no.
  return st.st_uid == ::geteuid();
}

}  // namespace lumrik::base::file
