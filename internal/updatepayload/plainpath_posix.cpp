/*
 * Supplies the POSIX answers CheckPlainPath works from: the components of a path up to the root,
 * and for each whether it is missing, a link or plain.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/updatepayload/updatepayload.hpp"

namespace lumrik::updatepayload::detail {

namespace fs = std::filesystem;

base::Result<Kind> LookupComponent(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    // ENOTDIR means a parent is a file, so nothing can exist under it.
    if (errno == ENOENT || errno == ENOTDIR) return Kind::kMissing;
    return base::Failf("lstat {}: {}", path, std::strerror(errno));
  }
  return S_ISLNK(st.st_mode) ? Kind::kLink : Kind::kPlain;
}

base::Result<std::vector<std::string>> ComponentsUpward(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  if (ec) return base::Failf("abs {}: {}", path, ec.message());
  p = p.lexically_normal();
  // A trailing slash leaves an empty last name, so "/a/b/" becomes "/a/b".
  if (p.has_filename() == false && p != p.root_path()) p = p.parent_path();
  std::vector<std::string> out;
  while (true) {
    out.push_back(p.string());
    const fs::path parent = p.parent_path();
    // The root is its own parent, which ends the walk.
    if (parent == p) break;
    p = parent;
  }
  return out;
}

std::string JoinRelative(const std::string& dir, std::string_view relative) {
  return (fs::path(dir) / fs::path(std::string(relative))).string();
}

}  // namespace lumrik::updatepayload::detail
