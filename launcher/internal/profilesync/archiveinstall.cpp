// Installing a staged snapshot: every replaced folder and file is first moved into a
// backup directory beside the profile, so that a failure part-way can move it all back.
// Every step is a rename within the one volume.
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "launcher/internal/profilesync/archive.hpp"
#include "launcher/internal/profilesync/cookieimport.hpp"
#include "launcher/internal/profilesync/pathguard.hpp"

namespace lumrik::profilesync {
namespace {

namespace fs = std::filesystem;

struct archiveInstallChange {
  std::string target;
  std::string backup;
  bool backedUp = false;
  bool installed = false;
};

class archiveInstallTransaction {
 public:
  explicit archiveInstallTransaction(std::string backupDir) : backupDir_(std::move(backupDir)) {}

  base::Result<std::size_t> backUp(const std::string& target, const std::string& backup) {
    if (closed_) return base::Fail(base::Error("cache restore transaction is closed"));
    const std::string backupParent = fs::path(backup).parent_path().string();
    LUMRIK_TRY(rejectPathReparsePoints(target));
    LUMRIK_TRY(rejectPathReparsePoints(backupParent));
    auto info = LUMRIK_TRY(inspectEntry(target));
    if (!info) {
      changes_.push_back({target, backup, false, false});
      return changes_.size() - 1;
    }
    LUMRIK_TRY(createDirectories(backupParent, 0700));
    LUMRIK_TRY(renamePath(target, backup));
    changes_.push_back({target, backup, true, false});
    return changes_.size() - 1;
  }

  void markInstalled(std::size_t index) { changes_[index].installed = true; }

  std::optional<base::Error> rollback() {
    if (closed_) return std::nullopt;
    closed_ = true;
    std::vector<std::optional<base::Error>> failures;
    for (auto it = changes_.rbegin(); it != changes_.rend(); ++it) {
      if (it->installed) {
        if (auto r = removeTree(it->target); !r) {
          failures.push_back(base::WrapF(r.error(), "remove installed path {}", it->target));
          continue;  // the backup stays in the backup directory
        }
      }
      if (!it->backedUp) continue;
      if (auto r = createDirectories(fs::path(it->target).parent_path().string(), 0700); !r) {
        failures.push_back(base::WrapF(r.error(), "recreate backup parent for {}", it->target));
        continue;
      }
      if (auto r = renamePath(it->backup, it->target); !r)
        failures.push_back(base::WrapF(r.error(), "restore {}", it->target));
    }
    auto joined = base::Error::Join(std::move(failures));
    if (joined) return base::Wrap(*joined, "roll back cache restore");
    return std::nullopt;
  }

  // The failure of a step, after undoing what was done; the backup directory goes once
  // everything is back in place.
  base::Error Abort(base::Error stepFailure) {
    auto undo = rollback();
    if (!undo) {
      (void)removeTree(backupDir_);
      return stepFailure;
    }
    return *base::Error::Join({std::move(stepFailure), std::move(*undo)});
  }

  void Commit() { (void)removeTree(backupDir_); }

 private:
  std::string backupDir_;
  std::vector<archiveInstallChange> changes_;
  bool closed_ = false;
};

}  // namespace

base::Result<> installProfileSnapshot(const std::string& userDataDir, const std::string& staging,
                                      const archiveManifest& manifest, bool includeCookie) {
  LUMRIK_TRY(validateArchiveRestoreTargets(userDataDir));
  const fs::path profile = fs::path(userDataDir) / "Default";
  if (auto r = createDirectories(profile.string(), 0700); !r)
    return base::Fail(base::Wrap(r.error(), "create browser profile directory"));
  LUMRIK_TRY(validateArchiveRestoreTargets(userDataDir));

  auto backupDir = createSiblingDirectory(parentDirectory(userDataDir), cacheBackupPrefix);
  if (!backupDir) return base::Fail(base::Wrap(backupDir.error(), "create cache backup directory"));
  archiveInstallTransaction tx(*backupDir);
  const fs::path backupComponents = fs::path(*backupDir) / "components";

  std::vector<std::size_t> changeOf;
  for (const auto& component : storageComponents) {
    auto index = tx.backUp((profile / component.Directory).string(),
                           (backupComponents / component.Directory).string());
    if (!index)
      return base::Fail(tx.Abort(base::WrapF(index.error(), "back up {}", component.Directory)));
    changeOf.push_back(*index);
  }
  for (std::size_t i = 0; i < storageComponents.size(); ++i) {
    const auto& component = storageComponents[i];
    if (!manifest.Has(component.Name)) continue;
    const std::string from = (fs::path(staging) / "Default" / component.Directory).string();
    if (auto r = renamePath(from, (profile / component.Directory).string()); !r)
      return base::Fail(tx.Abort(base::WrapF(r.error(), "install {}", component.Directory)));
    tx.markInstalled(changeOf[i]);
  }

  if (includeCookie) {
    const std::string target = cookieImportPath(userDataDir);
    if (auto r = validateCookieImportTarget(target); !r) return base::Fail(tx.Abort(r.error()));
    if (auto r = createDirectories(fs::path(target).parent_path().string(), 0700); !r)
      return base::Fail(tx.Abort(r.error()));
    auto index = tx.backUp(target, (fs::path(*backupDir) / "cookie-import").string());
    if (!index) return base::Fail(tx.Abort(base::Wrap(index.error(), "back up Cookie import")));
    const std::string staged = cookieImportPath(staging);
    if (auto r = renamePath(staged, target); !r)
      return base::Fail(tx.Abort(base::Wrap(r.error(), "install Cookie import")));
    tx.markInstalled(*index);
  }
  tx.Commit();
  return {};
}

}  // namespace lumrik::profilesync
