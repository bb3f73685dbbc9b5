// Installing a staged snapshot: every replaced folder and file is first moved into a
// backup directory beside the profile, so that a failure part-way can move it all back.
// Every step is a rename within the one volume. The backup directory is also the install's
// journal for a crash: a target that did not exist gets an ".absent" marker before
// anything is installed, and "committed" is written before the backups are discarded, so
// the next operation can tell what to put back.
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/file.hpp"
#include "base/utf8path.hpp"
#include "launcher/internal/profilesync/archive.hpp"
#include "launcher/internal/profilesync/cookieimport.hpp"
#include "launcher/internal/profilesync/internal.hpp"

namespace lumrik::profilesync {
namespace {

namespace fs = std::filesystem;

// An empty file at path, made under a temporary name and moved into place.
base::Result<> writeMarker(const std::string& path) {
  const fs::path p(base::PathFromUTF8(path));
  auto file = LUMRIK_TRY(base::file::CreateTemporaryFile(p.parent_path().string(),
                                                         p.filename().string() + ".", ".tmp"));
  base::file::TemporaryName removeTemporary(file);
  LUMRIK_TRY(file.Flush());
  const std::string temporary = file.Path();
  LUMRIK_TRY(file.Close());
  return base::file::RenamePath(temporary, path);
}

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
    const std::string backupParent = base::PathFromUTF8(backup).parent_path().string();
    LUMRIK_TRY(base::file::RejectPathReparsePoints(target));
    LUMRIK_TRY(base::file::RejectPathReparsePoints(backupParent));
    auto info = LUMRIK_TRY(base::file::InspectEntry(target));
    LUMRIK_TRY(base::file::CreateDirectories(backupParent, 0700));
    if (!info) {
      LUMRIK_TRY(writeMarker(backup + std::string(kInstallAbsentSuffix)));
      changes_.push_back({target, backup, false, false});
      return changes_.size() - 1;
    }
    LUMRIK_TRY(base::file::RenamePath(target, backup));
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
        if (auto r = base::file::RemoveTree(it->target); !r) {
          failures.push_back(base::WrapF(r.error(), "remove installed path {}", it->target));
          continue;  // the backup stays in the backup directory
        }
      }
      if (!it->backedUp) continue;
      if (auto r = base::file::CreateDirectories(
              base::PathFromUTF8(it->target).parent_path().string(), 0700);
          !r) {
        failures.push_back(base::WrapF(r.error(), "recreate backup parent for {}", it->target));
        continue;
      }
      if (auto r = base::file::RenamePath(it->backup, it->target); !r)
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
      (void)base::file::RemoveTree(backupDir_);
      return stepFailure;
    }
    return *base::Error::Join({std::move(stepFailure), std::move(*undo)});
  }

  // The marker goes first and the backup directory's own removal last, so a crash part-way
  // still shows the install as committed.
  void Commit() {
    if (auto marked = writeMarker(
            (base::PathFromUTF8(backupDir_) / base::PathFromUTF8(kInstallCommittedMarker))
                .string());
        marked) {
      auto names = base::file::ListDirectoryNames(backupDir_);
      for (const auto& name :
           names ? names->value_or(std::vector<std::string>{}) : std::vector<std::string>{})
        if (name != kInstallCommittedMarker)
          (void)base::file::RemoveTree(
              (base::PathFromUTF8(backupDir_) / base::PathFromUTF8(name)).string());
    }
    (void)base::file::RemoveTree(backupDir_);
  }

 private:
  std::string backupDir_;
  std::vector<archiveInstallChange> changes_;
  bool closed_ = false;
};

}  // namespace

base::Result<> InstallProfileSnapshot(const std::string& userDataDir, const std::string& staging,
                                      const ArchiveManifest& manifest, bool includeCookie) {
  LUMRIK_TRY(ValidateArchiveRestoreTargets(userDataDir));
  const fs::path profile = base::PathFromUTF8(userDataDir) / "Default";
  if (auto r = base::file::CreateDirectories(profile.string(), 0700); !r)
    return base::Fail(base::Wrap(r.error(), "create browser profile directory"));
  LUMRIK_TRY(ValidateArchiveRestoreTargets(userDataDir));

  auto backupDir = CreateSiblingDirectory(
      ParentDirectory(userDataDir), EnvironmentSiblingPrefix(kCacheBackupPrefix, userDataDir));
  if (!backupDir) return base::Fail(base::Wrap(backupDir.error(), "create cache backup directory"));
  archiveInstallTransaction tx(*backupDir);
  const fs::path backupComponents = base::PathFromUTF8(*backupDir) / "components";

  std::vector<std::size_t> changeOf;
  for (const auto& component : kStorageComponents) {
    auto index = tx.backUp((profile / base::PathFromUTF8(component.Directory)).string(),
                           (backupComponents / base::PathFromUTF8(component.Directory)).string());
    if (!index)
      return base::Fail(tx.Abort(base::WrapF(index.error(), "back up {}", component.Directory)));
    changeOf.push_back(*index);
  }
  for (std::size_t i = 0; i < kStorageComponents.size(); ++i) {
    const auto& component = kStorageComponents[i];
    if (!manifest.Has(component.Name)) continue;
    const std::string from =
        (base::PathFromUTF8(staging) / "Default" / base::PathFromUTF8(component.Directory))
            .string();
    if (auto r = base::file::RenamePath(
            from, (profile / base::PathFromUTF8(component.Directory)).string());
        !r)
      return base::Fail(tx.Abort(base::WrapF(r.error(), "install {}", component.Directory)));
    tx.markInstalled(changeOf[i]);
  }

  if (includeCookie) {
    const std::string target = CookieImportPath(userDataDir);
    if (auto r = ValidateCookieImportTarget(target); !r) return base::Fail(tx.Abort(r.error()));
    if (auto r =
            base::file::CreateDirectories(base::PathFromUTF8(target).parent_path().string(), 0700);
        !r)
      return base::Fail(tx.Abort(r.error()));
    auto index = tx.backUp(target, (base::PathFromUTF8(*backupDir) / "cookie-import").string());
    if (!index) return base::Fail(tx.Abort(base::Wrap(index.error(), "back up Cookie import")));
    const std::string staged = CookieImportPath(staging);
    if (auto r = base::file::RenamePath(staged, target); !r)
      return base::Fail(tx.Abort(base::Wrap(r.error(), "install Cookie import")));
    tx.markInstalled(*index);
  }
  tx.Commit();
  return {};
}

base::Result<bool> RecoverInterruptedInstall(const std::string& userDataDir,
                                             const std::string& backupDir) {
  LUMRIK_TRY(base::file::RejectPathReparsePoints(backupDir));
  if (LUMRIK_TRY(base::file::InspectEntry(
          (base::PathFromUTF8(backupDir) / base::PathFromUTF8(kInstallCommittedMarker))
              .string()))) {
    LUMRIK_TRY(base::file::RemoveTree(backupDir));
    return false;
  }
  LUMRIK_TRY(ValidateArchiveRestoreTargets(userDataDir));
  // The install's changes in the order it made them (components, then the import file),
  // undone from the last.
  const fs::path profile = base::PathFromUTF8(userDataDir) / "Default";
  std::vector<std::pair<std::string, std::string>> changes;
  for (const auto& component : kStorageComponents)
    changes.emplace_back(
        (profile / base::PathFromUTF8(component.Directory)).string(),
        (base::PathFromUTF8(backupDir) / "components" / base::PathFromUTF8(component.Directory))
            .string());
  changes.emplace_back(CookieImportPath(userDataDir),
                       (base::PathFromUTF8(backupDir) / "cookie-import").string());
  bool restored = false;
  for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
    const auto& [target, backup] = *it;
    LUMRIK_TRY(base::file::RejectPathReparsePoints(backup));
    auto backedUp = LUMRIK_TRY(base::file::InspectEntry(backup));
    auto absent = LUMRIK_TRY(base::file::InspectEntry(backup + std::string(kInstallAbsentSuffix)));
    if (!backedUp && !absent) continue;  // the install never reached this target
    // Whatever stands at the target now was installed in place of the backup.
    LUMRIK_TRY(base::file::RejectPathReparsePoints(target));
    LUMRIK_TRY_WRAP(base::file::RemoveTree(target), "remove installed path " + target);
    if (!backedUp) continue;
    LUMRIK_TRY(
        base::file::CreateDirectories(base::PathFromUTF8(target).parent_path().string(), 0700));
    LUMRIK_TRY_WRAP(base::file::RenamePath(backup, target), "restore " + target);
    restored = true;
  }
  LUMRIK_TRY(base::file::RemoveTree(backupDir));
  return restored;
}

}  // namespace lumrik::profilesync
