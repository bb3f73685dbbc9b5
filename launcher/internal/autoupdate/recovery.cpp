// Interrupted installations: the hand-over to the trusted recovery Updater before the
// configuration is read, and the restart of a protocol 1 Updater whose journal is left.
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <filesystem>
#include <system_error>

#include "base/utf8path.hpp"
#include "internal/installstate/installstate.hpp"
#include "internal/updatebootstrap/updatebootstrap.hpp"
#include "internal/updatepayload/updatepayload.hpp"
#include "launcher/internal/autoupdate/autoupdate.hpp"

namespace lumrik::autoupdate {

namespace fs = std::filesystem;

namespace {

// The same file name is looked up in two places: the protected folder below the install directory
// and the update directory of older transactions.
constexpr const char* kJournalName = "apply-journal.json";

base::Error fsError(const fs::path& path, const std::error_code& ec) {
  return base::Errorf("{}: {}", path.string(), ec.message());
}

// Absent: false. A journal must be a plain regular file, never a link or a folder.
base::Result<bool> recoveryJournalExists(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  // symlink_status may set ec for an absent path as well as return not_found, so the type is
  // looked at together with the error. Testing ec alone would turn the normal case, no journal,
  // into a failure.
  if (ec && st.type() != fs::file_type::not_found) return base::Fail(fsError(path, ec));
  if (st.type() == fs::file_type::not_found) return false;
  if (st.type() != fs::file_type::regular)
    return base::Failf("update recovery journal is not a regular file");
  LUMRIK_TRY(updatepayload::CheckPlainPath(path.string()));
  return true;
}

// Checks the folder before the file inside it. An absent folder means no journal, while a file or
// a link in its place is an error, so that a damaged layout is not taken for "nothing to recover".
base::Result<bool> protectedRecoveryJournalExists(const fs::path& folder) {
  const fs::path journal = folder / kJournalName;
  LUMRIK_TRY(updatepayload::CheckPlainPath(journal.string()));
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(folder, ec);
  if (ec && st.type() != fs::file_type::not_found) return base::Fail(fsError(folder, ec));
  if (st.type() == fs::file_type::not_found) return false;
  if (st.type() != fs::file_type::directory)
    return base::Failf("protected update transaction path is not a directory");
  return recoveryJournalExists(journal);
}

}  // namespace

std::int64_t CurrentProcessID() {
#ifdef _WIN32
  return std::int64_t(::GetCurrentProcessId());
#else
  return std::int64_t(::getpid());
#endif
}

base::Result<bool> RecoverBeforeConfig(const std::string& install_dir,
                                       std::string_view build_type) {
  return RecoverBeforeConfig(install_dir, build_type, RecoveryLimits{});
}

// Gives true once the recovery Updater has been started, false when neither a head nor a journal
// is present, and an error for everything between. The caller must not go on starting up after
// true or an error.
base::Result<bool> RecoverBeforeConfig(const std::string& install_dir, std::string_view build_type,
                                       const RecoveryLimits& limits) {
  auto product = installstate::Product(build_type);
  if (!product) return base::Fail(product.error());
  auto user = installstate::CurrentUser();
  if (!user) return base::Fail(user.error());
  auto head = installstate::ReadRecovery(install_dir, *product, *user);
  if (!head) return base::Fail(head.error());
  const fs::path folder = base::PathFromUTF8(install_dir) / ".lumrik-update";
  // Two levels: the check above caught a head that could not be read, this one tells a head that
  // is present from one that is absent.
  if (*head) {
    const installstate::RecoveryHead& h = **head;
    updatebootstrap::StartOptions o;
    o.executable = installstate::RecoveryUpdaterPath(install_dir);
    o.expected = {h.UpdaterSize, h.UpdaterSHA256};
    o.working_dir = folder.string();
    // The staging folder, update folder and target version come from the head, because the
    // configuration that would name them has not been read yet. The install folder is the
    // caller's.
    o.args = {"--recover",        "--wait-pid",    std::to_string(limits.launcher_pid),
              "--install-dir",    install_dir,     "--staging-dir",
              h.StagingDir,       "--update-dir",  h.UpdateDir,
              "--target-version", h.TargetVersion, "--restart=true"};
    o.recovery = true;
    o.probe_limit = limits.probe;
    o.handshake_limit = limits.handshake;
    // StartUpdater pins the file and verifies it against the head before probing it.
    auto started = updatebootstrap::StartUpdater(o);
    if (!started)
      return base::Fail(
          base::Wrap(started.error(), "启动可信更新恢复失败，请保留日志及备份后重试"));
    return true;
  }
  const fs::path journal = folder / kJournalName;
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(journal, ec);
  // Absence is tested before ec, since a missing file may set both. Anything else under that name,
  // even a folder, blocks the start: without a head there is no recorded Updater to hand over to.
  if (st.type() == fs::file_type::not_found) return false;
  if (ec) return base::Fail(fsError(journal, ec));
  return base::Fail(
      base::Error("旧版更新事务尚未恢复；请保留恢复目录，使用该事务原始 Updater 恢复后再启动"));
}

// Gives false when there is nothing to restart, true when a recovery was started or is already
// under way. The lock is given up while the starter runs, so the state is checked again before the
// result is stored.
base::Result<bool> Manager::RecoverInterruptedApply() {
  if (opts_.Protocol == 2) return false;
  std::unique_lock lock(mu_);
  const fs::path protected_dir = base::PathFromUTF8(opts_.InstallDir) / ".lumrik-update";
  auto protected_journal = protectedRecoveryJournalExists(protected_dir);
  if (!protected_journal)
    return base::Fail(
        base::Wrap(protected_journal.error(), "inspect protected update recovery journal"));
  bool legacy = false;
  // The protected journal wins; the update directory is consulted when there is none. The choice
  // also decides which Updater is run and through which starter method.
  if (!*protected_journal) {
    auto found = recoveryJournalExists(base::PathFromUTF8(opts_.UpdateDir) / kJournalName);
    if (!found)
      return base::Fail(base::Wrap(found.error(), "inspect legacy update recovery journal"));
    if (!*found) return false;
    legacy = true;
  }
  if (!task_)
    return base::Fail(base::Error(
        "an interrupted update requires its task and staged Updater; preserve the update backup "
        "for recovery"));
  // A start in progress or a living Updater counts as handled, as a second one would work on the
  // same journal. A process ID of 0 means none is recorded and is not looked up.
  if (starting_ ||
      (task_->UpdaterPID > 0 && updatebootstrap::ProcessExists(int(task_->UpdaterPID))))
    return true;
  const std::string staging = StagingPath(task_->Version);
  const fs::path executable =
      legacy ? base::PathFromUTF8(staging) / "Updater.exe"
             : base::PathFromUTF8(installstate::RecoveryUpdaterPath(opts_.InstallDir));
  LUMRIK_TRY(updatepayload::CheckPlainPath(executable.string()));
  std::error_code ec;
  // The status is taken without following links, so a link is refused like a missing file. An
  // unreadable path has no regular type either, which is why ec needs no check.
  if (!fs::is_regular_file(fs::symlink_status(executable, ec)))
    return base::Fail(base::Error("interrupted update's staged Updater is missing"));
  const auto args = ApplyArgs(*task_, true);
  task_->Phase = "applying";
  // The old process ID is cleared and saved before the start, so it cannot be mistaken for the new
  // Updater. starting_ is set after the write, so a failed write does not leave it raised.
  task_->UpdaterPID = 0;
  task_->LastError.clear();
  LUMRIK_TRY(WriteTaskLocked());
  starting_ = true;
  // Remembers which task this start belongs to, for the comparison once the lock is held again.
  const std::uint64_t generation = task_generation_;
  status_.state = "applying";
  status_.phase = "applying";
  status_.error.reset();
  // Comes back with the lock released, which is why it is taken again below. The starter may wait
  // for the Updater's approval, and other callers are not held up meanwhile.
  NotifyLocked(lock);

  auto started = legacy ? starter_->StartRecovery(executable.string(), args, staging)
                        : starter_->Start(executable.string(), args, staging);

  lock.lock();
  // The task may have been removed or replaced while the lock was free. The stored state then
  // belongs to someone else, so it is left untouched and an error is returned.
  if (!task_ || generation != task_generation_ || !starting_) {
    if (started) return base::Failf("update state changed during recovery startup approval");
    return base::Fail(
        base::Wrap(started.error(), "start update recovery after update state changed"));
  }
  starting_ = false;
  if (!started) {
    task_->UpdaterPID = 0;
    task_->LastError = started.error().Text();
    // The write's result is kept for later so that the failure is shown first. The saved phase
    // stays "applying" and the process ID 0, so a later call can try again.
    auto written = WriteTaskLocked();
    status_.state = "error";
    status_.phase = "error";
    status_.allowed_actions.clear();
    status_.error = StatusError{"recovery_start_failed", "无法启动更新恢复", true};
    NotifyLocked(lock);
    base::Error err = base::Wrap(started.error(), "start update recovery");
    if (!written)
      return base::Fail(
          *base::Join(err, base::Wrap(written.error(), "record update recovery failure")));
    return base::Fail(err);
  }
  // Saved so that a later call, even from a new launcher, finds this Updater running and does not
  // start another.
  task_->UpdaterPID = *started;
  task_->LastError.clear();
  LUMRIK_TRY(WriteTaskLocked());
  return true;
}

}  // namespace lumrik::autoupdate
