// The POSIX stand-ins: the directory's owner and mode bits read as an access list (the
// owner's bits as one inheritable entry of the owner, group and other bits as entries of
// SIDs that are never the user's own), a grant as the owner's rwx bits, and the version
// resource as a text file "<executable>.version" holding "a.b.c.d".
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <system_error>

#include "base/text.hpp"
#include "launcher/internal/app/controlwindow.hpp"

namespace lumrik::app::platform {

namespace fs = std::filesystem;

namespace {

std::string ErrnoText(int err) { return std::generic_category().message(err); }

constexpr std::uint32_t kRead = 0x100000 | 0x20000 | 0x1 | 0x8 | 0x80;  // data, EA, attributes
constexpr std::uint32_t kWrite = 0x10000 | 0x2 | 0x4 | 0x10 | 0x100;
constexpr std::uint32_t kExecute = 0x20;

std::uint32_t MaskOf(mode_t bits, mode_t r, mode_t w, mode_t x) {
  std::uint32_t mask = 0;
  if (bits & r) mask |= kRead;
  if (bits & w) mask |= kWrite;
  if (bits & x) mask |= kExecute;
  return mask;
}

fs::path VersionFile(const fs::path& executable) {
  fs::path p = executable;
  p += ".version";
  return p;
}

}  // namespace

base::Result<std::string> CurrentUserSID() { return "uid:" + std::to_string(::geteuid()); }

base::Result<std::optional<AccessList>> ReadDirectoryDACL(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0)
    return base::Failf("read directory security: stat {}: {}", dir.string(), ErrnoText(errno));
  auto entry = [&st](mode_t r, mode_t w, mode_t x, std::string sid) {
    AccessEntry e;
    e.type = kAccessAllowedAceType;
    e.flags = kObjectInheritAce | kContainerInheritAce;
    e.mask = MaskOf(st.st_mode, r, w, x);
    e.sid = std::move(sid);
    return std::optional<AccessEntry>(std::move(e));
  };
  AccessList dacl;
  dacl.reserve(3);
  dacl.push_back(entry(S_IRUSR, S_IWUSR, S_IXUSR, "uid:" + std::to_string(st.st_uid)));
  dacl.push_back(entry(S_IRGRP, S_IWGRP, S_IXGRP, "gid:" + std::to_string(st.st_gid)));
  dacl.push_back(entry(S_IROTH, S_IWOTH, S_IXOTH, "everyone"));
  return std::optional<AccessList>(std::move(dacl));
}

base::Result<> GrantChromiumModifyAccess(const fs::path& dir, std::string_view) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0)
    return base::Failf("write directory DACL: stat {}: {}", dir.string(), ErrnoText(errno));
  if (::chmod(dir.c_str(), (st.st_mode & 07777) | S_IRWXU) != 0)
    return base::Failf("write directory DACL: chmod {}: {}", dir.string(), ErrnoText(errno));
  return base::Ok();
}

base::Result<std::uint64_t> FileVersionInfoSize(const fs::path& executable) {
  struct stat st {};
  const fs::path file = VersionFile(executable);
  if (::stat(file.c_str(), &st) != 0)
    return base::Failf("stat {}: {}", file.string(), ErrnoText(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

base::Result<std::optional<FixedFileVersion>> ReadFixedFileVersion(const fs::path& executable,
                                                                   std::uint64_t size) {
  const fs::path file = VersionFile(executable);
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return base::Failf("open {}: {}", file.string(), ErrnoText(errno));
  std::string text(size, '\0');
  const std::size_t n = std::fread(text.data(), 1, text.size(), f);
  std::fclose(f);
  text.resize(n);
  std::string_view rest = base::text::TrimSpace(text);
  std::uint32_t parts[4];
  for (int i = 0; i < 4; ++i) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (ec != std::errc() || value > 0xFFFF || end == rest.data()) return std::nullopt;
    parts[i] = value;
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    if (i < 3) {
      if (rest.empty() || rest.front() != '.') return std::nullopt;
      rest.remove_prefix(1);
    }
  }
  if (!rest.empty()) return std::nullopt;
  return FixedFileVersion{(parts[0] << 16) | parts[1], (parts[2] << 16) | parts[3]};
}

}  // namespace lumrik::app::platform

namespace lumrik::app {

// Chromium's lock is the link "SingletonLock" to "<host name>-<process ID>". A missing
// link or a process that is gone frees the profile; another host's lock cannot be judged.
bool BrowserHoldsProfile(const std::filesystem::path& user_data_dir) {
  std::error_code ec;
  const std::string target = std::filesystem::read_symlink(user_data_dir / "SingletonLock", ec);
  if (ec) return ec != std::errc::no_such_file_or_directory;
  const auto dash = target.rfind('-');
  if (dash == std::string::npos) return true;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || target.substr(0, dash) != host) return true;
  pid_t pid = 0;
  const char* digits = target.data() + dash + 1;
  const auto [end, err] = std::from_chars(digits, target.data() + target.size(), pid);
  if (err != std::errc() || end != target.data() + target.size() || pid <= 0) return true;
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

}  // namespace lumrik::app
