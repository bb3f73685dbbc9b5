#include "launcher/internal/profilesync/leftovers.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "base/json.hpp"
#include "base/text.hpp"
#include "launcher/internal/atomicfile/atomicfile.hpp"
#include "launcher/internal/profilesync/archive.hpp"
#include "launcher/internal/profilesync/pathguard.hpp"
#include "launcher/internal/profilesync/synclog.hpp"

namespace lumrik::profilesync {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> cookieDatabaseFiles = {"Cookies", "Cookies-wal",
                                                                 "Cookies-shm", "Cookies-journal"};
constexpr std::size_t copyChunk = 1 << 16;

std::string lower(std::string_view s) { return base::text::ToLowerASCII(s); }

// The kept sets of one environment, oldest first (their names begin with the UTC time).
base::Result<> pruneKeptSets(const std::string& environmentDir) {
  auto names = LUMRIK_TRY(listDirectoryNames(environmentDir));
  if (!names) return {};
  std::vector<std::string> sets;
  for (const auto& name : *names) {
    auto info = LUMRIK_TRY(inspectEntry((fs::path(environmentDir) / name).string()));
    if (info && info->kind == EntryKind::Directory) sets.push_back(name);
  }
  std::sort(sets.begin(), sets.end());
  for (std::size_t i = 0; i + keptProfileDataLimit < sets.size(); ++i)
    LUMRIK_TRY(removeTree((fs::path(environmentDir) / sets[i]).string()));
  return {};
}

// Copies a file into dir under the same name, protected like every file synchronisation makes.
base::Result<> copyProtected(const std::string& source, const std::string& dir) {
  LUMRIK_TRY(rejectPathReparsePoints(source));
  auto in = LUMRIK_TRY(openStateFileNoFollow(source));
  const std::string name = fs::path(source).filename().string();
  auto out = LUMRIK_TRY(createTemporaryFile(dir, name + ".", ".tmp"));
  TemporaryName removeTemporary(out);
  LUMRIK_TRY(protectProfileSyncFile(out));
  for (;;) {
    auto chunk = LUMRIK_TRY(in.ReadUpTo(copyChunk));
    if (chunk.empty()) break;
    LUMRIK_TRY(out.Write(chunk));
  }
  LUMRIK_TRY(out.Flush());
  const std::string temporary = out.Path();
  LUMRIK_TRY(out.Close());
  LUMRIK_TRY(atomicfile::Replace(temporary, (fs::path(dir) / name).string()));
  return {};
}

// Written by this launcher: a protected plain file of ours whose content is exactly the
// shape of the import document the launcher writes.
base::Result<bool> provablyOurImport(const std::string& path) {
  LUMRIK_TRY(rejectPathReparsePoints(path));
  if (!LUMRIK_TRY(fileProtectedForProcessUser(path))) return false;
  auto opened = openProfileSyncStateFile(path, maximumCookieImportFileSize);
  if (!opened) return false;
  auto content =
      LUMRIK_TRY(opened->file.ReadUpTo(static_cast<std::size_t>(maximumCookieImportFileSize) + 1));
  (void)opened->file.Close();
  constexpr std::string_view prefix = R"({"version":1,"mode":"replace_all","cookies":)";
  if (!content.starts_with(prefix) || !content.ends_with('}')) return false;
  auto parsed = base::json::Parse(content);
  return parsed && parsed->is_object() && (*parsed)["cookies"].is_array();
}

}  // namespace

base::Result<std::string> createKeptFolder(const std::string& userDataDir, std::string_view what,
                                           Clock::time_point now) {
  const fs::path dir = fs::path(userDataDir).lexically_normal();
  const std::string environment =
      (dir.has_filename() ? dir : dir.parent_path()).filename().string();
  const std::string environmentDir =
      (fs::path(parentDirectory(userDataDir)) / std::string(keptProfileDataDirectory) / environment)
          .string();
  LUMRIK_TRY(rejectPathReparsePoints(environmentDir));
  LUMRIK_TRY(createDirectories(environmentDir, 0700));
  LUMRIK_TRY(rejectPathReparsePoints(environmentDir));
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  auto folder = LUMRIK_TRY(
      createSiblingDirectory(environmentDir, fmt::format("{:%Y%m%dT%H%M%SZ}-{}-", seconds, what)));
  if (auto pruned = pruneKeptSets(environmentDir); !pruned)
    logf("profile synchronization could not prune kept data path={} error={}",
         base::text::Quote(environmentDir), base::text::Quote(pruned.error().Text()));
  return folder;
}

base::Result<keptLocalCopy> keptLocalCopy::SetAside(const std::string& userDataDir,
                                                    Clock::time_point now) {
  const fs::path profile = fs::path(userDataDir) / "Default";
  std::vector<std::string> components, databaseFiles;
  for (const auto& component : storageComponents) {
    const std::string path = (profile / component.Directory).string();
    LUMRIK_TRY(rejectPathReparsePoints(path));
    if (LUMRIK_TRY(inspectEntry(path))) components.emplace_back(component.Directory);
  }
  for (std::string_view name : cookieDatabaseFiles) {
    const std::string path = (profile / "Network" / std::string(name)).string();
    LUMRIK_TRY(rejectPathReparsePoints(path));
    auto info = LUMRIK_TRY(inspectEntry(path));
    if (info && info->Regular()) databaseFiles.push_back(path);
  }
  keptLocalCopy kept;
  if (components.empty() && databaseFiles.empty()) return kept;

  kept.folder_ = LUMRIK_TRY(createKeptFolder(userDataDir, "replaced-local-copy", now));
  auto undo = [&](base::Error failure) -> base::Error {
    if (auto restored = kept.Restore(); !restored)
      return *base::Join(std::move(failure), restored.error());
    return failure;
  };
  const fs::path keptProfile = fs::path(kept.folder_) / "Default";
  if (!databaseFiles.empty()) {
    const std::string network = (keptProfile / "Network").string();
    if (auto made = createDirectories(network, 0700); !made) return base::Fail(undo(made.error()));
    for (const auto& file : databaseFiles)
      if (auto copied = copyProtected(file, network); !copied)
        return base::Fail(undo(copied.error()));
  }
  if (auto made = createDirectories(keptProfile.string(), 0700); !made)
    return base::Fail(undo(made.error()));
  for (const auto& component : components) {
    const std::string from = (profile / component).string(),
                      to = (keptProfile / component).string();
    if (auto moved = renamePath(from, to); !moved) return base::Fail(undo(moved.error()));
    kept.moved_.emplace_back(from, to);
  }
  return kept;
}

base::Result<> keptLocalCopy::Restore() {
  if (folder_.empty()) return {};
  std::vector<std::optional<base::Error>> failures;
  for (auto it = moved_.rbegin(); it != moved_.rend(); ++it) {
    auto present = inspectEntry(it->first);
    if (!present) {
      failures.push_back(present.error());
    } else if (*present) {
      failures.push_back(base::Error(
          fmt::format("{} was recreated; the kept copy stays in {}", it->first, folder_)));
    } else if (auto moved = renamePath(it->second, it->first); !moved) {
      failures.push_back(moved.error());
    }
  }
  moved_.clear();
  if (auto joined = base::Error::Join(std::move(failures)))
    return base::Fail(base::Wrap(*joined, "restore replaced local profile data"));
  LUMRIK_TRY(removeTree(folder_));
  folder_.clear();
  return {};
}

base::Result<cookieImportState> settleLeftoverCookieImport(const std::string& userDataDir,
                                                           std::string_view environmentID,
                                                           Clock::time_point now) {
  const std::string network = (fs::path(userDataDir) / "Default" / "Network").string();
  auto state = LUMRIK_TRY(inspectCookieImportState(network));
  if (state == cookieImportState::cookieImportConsumed) return state;
  if (LUMRIK_TRY(browserHoldsUserDataDir(userDataDir))) return state;

  const std::string base = lower(cookieImportFileName);
  auto names = LUMRIK_TRY(listDirectoryNames(network));
  std::string keptFolder;
  for (const auto& name : names.value_or(std::vector<std::string>{})) {
    const std::string n = lower(name);
    const std::string path = (fs::path(network) / name).string();
    if (n == base || n == base + ".processing") {
      if (!LUMRIK_TRY(provablyOurImport(path))) continue;
      LUMRIK_TRY(removeFile(path));
      logf("profile synchronization withdrew a leftover Cookie import environment_id={} file={}",
           base::text::Quote(environmentID), base::text::Quote(name));
    } else if (n.starts_with(base + ".rejected.")) {
      LUMRIK_TRY(rejectPathReparsePoints(path));
      auto info = LUMRIK_TRY(inspectEntry(path));
      if (!info || !info->Regular()) continue;
      if (keptFolder.empty())
        keptFolder = LUMRIK_TRY(createKeptFolder(userDataDir, "refused-cookie-import", now));
      const std::string kept = (fs::path(keptFolder) / name).string();
      LUMRIK_TRY(renamePath(path, kept));
      logf("profile synchronization kept a refused Cookie import environment_id={} path={}",
           base::text::Quote(environmentID), base::text::Quote(kept));
    }
  }
  return inspectCookieImportState(network);
}

}  // namespace lumrik::profilesync
