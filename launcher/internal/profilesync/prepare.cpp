// Prepare: before the browser starts, the environment's browser data is brought from the
// cloud (or the local copy kept when it provably equals the cloud's) and the cloud
// session moves to editing.
#include "launcher/internal/profilesync/prepare.hpp"

#include <filesystem>

#include "base/text.hpp"
#include "launcher/internal/credential/credential.hpp"
#include "launcher/internal/profilesync/pathguard.hpp"

namespace lumrik::profilesync {
namespace {

namespace fs = std::filesystem;

}  // namespace

base::Result<std::string> cacheSyncUserDataDir(std::string_view userRoot, std::string_view userID,
                                               std::string_view environmentID) {
  const std::string normal = credential::NormalizeUserID(userID);
  if (normal.empty() || normal != userID)
    return base::Fail(base::Error("cache synchronization received an invalid user id"));
  const std::string_view root = base::text::TrimSpace(userRoot);
  if (root.empty()) return base::Fail(base::Error("cache synchronization user data root is required"));
  const std::string base =
      LUMRIK_TRY_WRAP(absolutePath(root), "resolve cache synchronization user data root");
  const fs::path target =
      (fs::path(base) / std::string(userID) / "BrowserEnvs" / std::string(environmentID)).lexically_normal();
  std::string cleaned = target.string();
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  const fs::path relative = fs::path(cleaned).lexically_relative(base);
  const std::string rel = relative.string();
  if (relative.empty() || rel == "." || rel == ".." || rel.starts_with("../"))
    return base::Fail(base::Error("cache synchronization user data dir escapes its root"));
  return cleaned;
}

}  // namespace lumrik::profilesync
