/*
 * Derives a Paths value from an install directory, a local application data directory and a
 * release channel; it computes names only and creates nothing. Both directories are trimmed, made
 * absolute and normalized, and the channel's product ID then names the per-user root under the
 * second. The two trees are checked for overlap before any file or subdirectory path is built from
 * them, so a refused pair yields an error and no partly filled result.
 */
#include "launcher/internal/runtimepaths/runtimepaths.hpp"

#include <system_error>

#include "base/text.hpp"
#include "base/utf8path.hpp"
#include "base/winpath.hpp"
#include "launcher/internal/buildinfo/buildinfo.hpp"

namespace lumrik::runtimepaths {
namespace fs = std::filesystem;
namespace {

// Absolute and lexically clean, without a trailing separator.
base::Result<fs::path> MakeAbsolute(std::string_view dir) {
  std::error_code ec;
  fs::path abs = fs::absolute(base::PathFromUTF8(std::string(dir)), ec);
  if (ec) return base::Failf("{}", ec.message());
  abs = abs.lexically_normal();
  // Normalizing keeps one trailing separator, which shows as a missing filename:
  // "/home/me/.local/share//" becomes "/home/me/.local/share/" and parent_path then drops the
  // slash. A bare root such as "/" also has no filename but must stay as it is.
  if (!abs.has_filename() && abs != abs.root_path()) abs = abs.parent_path();
  return abs;
}

fs::path JoinClean(const fs::path& base, std::initializer_list<std::string_view> elements) {
  fs::path out = base;
  // The /= operator replaces the whole path when its right side is absolute, so elements must be
  // relative names to stay under base.
  for (std::string_view e : elements) out /= base::PathFromUTF8(std::string(e));
  return out.lexically_normal();
}

}  // namespace

#ifdef _WIN32
std::string ExecutableName(std::string_view stem) { return std::string(stem) + ".exe"; }
#else
std::string ExecutableName(std::string_view stem) { return std::string(stem); }
#endif

std::vector<fs::path> Paths::WritableDirectories() const {
  // All seven lie below UserRoot, but neither UserRoot nor the shared Launcher and Gateway parents
  // are listed, so creating them needs missing parents made too. The test compares this order
  // element by element.
  return {MainBrowserUserDataDir, AccountDataRoot,   LauncherLogDir, GatewayConfigDir,
          GatewayLogDir,          GatewayWorkingDir, UpdateDir};
}

bool SameOrChild(const fs::path& parent, const fs::path& candidate) {
  const fs::path p = parent.lexically_normal(), c = candidate.lexically_normal();
  // The component loop sees only relative paths, so roots are compared first; otherwise C:\x and
  // D:\x would match.
  if (!base::winpath::EqualFold(p.root_name().string(), c.root_name().string())) return false;
  // Likewise keeps the relative "a" apart from the absolute "/a".
  if (p.has_root_directory() != c.has_root_directory()) return false;
  // Both are clean, so candidate is inside parent exactly when parent's components are
  // a prefix of candidate's.
  const fs::path p_rel = p.relative_path(), c_rel = c.relative_path();
  auto ci = c_rel.begin();
  for (const fs::path& component : p_rel) {
    if (component.empty() || component == ".") continue;  // trailing separator, empty path
    while (ci != c_rel.end() && (ci->empty() || *ci == ".")) ++ci;
    // Running out of candidate components means candidate is an ancestor of parent, as with
    // "/a/b/c" against "/a/b".
    if (ci == c_rel.end() || !base::winpath::EqualFold(component.string(), ci->string()))
      return false;
    ++ci;
  }
  return true;
}

base::Result<Paths> ResolveForChannel(std::string_view install_dir, std::string_view local_app_data,
                                      std::string_view channel) {
  // The channel is checked first, so an unknown one is reported even when the directories are bad
  // too.
  const buildinfo::Identity identity = LUMRIK_TRY(buildinfo::ForChannel(channel));
  install_dir = base::text::TrimSpace(install_dir);
  if (install_dir.empty()) return base::Failf("install directory is required");
  local_app_data = base::text::TrimSpace(local_app_data);
  if (local_app_data.empty()) return base::Failf("LOCALAPPDATA is required");
  Paths p;
  p.InstallDir = LUMRIK_TRY_WRAP(MakeAbsolute(install_dir), "resolve install directory");
  const fs::path app_data = LUMRIK_TRY_WRAP(MakeAbsolute(local_app_data), "resolve LOCALAPPDATA");
  p.UserRoot = JoinClean(app_data, {identity.ProductID});
  // Tested both ways because SameOrChild looks in one direction only: "/data/Lumrik/bin" lies
  // inside the root "/data/Lumrik", while an install directory of "/data" contains it.
  if (SameOrChild(p.InstallDir, p.UserRoot) || SameOrChild(p.UserRoot, p.InstallDir))
    return base::Failf("install directory and per-user root must not overlap");
  p.ConfigFile = JoinClean(p.InstallDir, {"config.json"});
  p.GatewayExecutable = JoinClean(p.InstallDir, {ExecutableName("Portvane")});
  p.ChromiumExecutable = JoinClean(p.UserRoot, {"Chrome-bin", ExecutableName("chrome")});
  p.MainBrowserUserDataDir = JoinClean(p.UserRoot, {"MainBrowser", "UserData"});
  p.AccountDataRoot = JoinClean(p.UserRoot, {"Accounts"});
  p.LauncherLogDir = JoinClean(p.UserRoot, {"Launcher", "Logs"});
  p.GatewayConfigDir = JoinClean(p.UserRoot, {"Gateway", "Config"});
  p.GatewayLogDir = JoinClean(p.UserRoot, {"Gateway", "Logs"});
  p.GatewayWorkingDir = JoinClean(p.UserRoot, {"Gateway", "Runtime"});
  p.UpdateDir = JoinClean(p.UserRoot, {"Update"});
  return p;
}

base::Result<Paths> Resolve(std::string_view install_dir, std::string_view local_app_data) {
  return ResolveForChannel(install_dir, local_app_data, buildinfo::Channel);
}

}  // namespace lumrik::runtimepaths
