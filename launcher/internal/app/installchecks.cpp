/*
 * Fills the run command's table of installation checks with calls into installstate and
 * autoupdate. Each entry converts between the launcher's types, which use filesystem paths, and
 * the string-based ones of those packages. The full record read by ReadRecord travels inside
 * InstallRecord, so ValidateRuntime can later hand it back whole.
 */
#include "base/utf8path.hpp"
#include "internal/installstate/installstate.hpp"
#include "launcher/internal/app/run.hpp"
#include "launcher/internal/autoupdate/autoupdate.hpp"

namespace lumrik::app {

namespace fs = std::filesystem;

InstallationChecks NewInstallationChecks() {
  InstallationChecks c;
  c.RecoverBeforeConfig = [](const fs::path& install_dir,
                             std::string_view channel) -> base::Result<bool> {
    return autoupdate::RecoverBeforeConfig(install_dir.string(), channel);
  };
  c.Product = [](std::string_view channel) { return installstate::Product(channel); };
  c.CurrentUser = []() -> base::Result<InstallUser> {
    const installstate::User user = LUMRIK_TRY(installstate::CurrentUser());
    return InstallUser{user.SID, user.SessionID, base::PathFromUTF8(user.LocalAppData)};
  };
  c.ReadRecord = [](const fs::path& install_dir,
                    std::string_view product) -> base::Result<std::optional<InstallRecord>> {
    auto record = LUMRIK_TRY(installstate::ReadRecord(install_dir.string(), product));
    // No record is a success with an empty optional; a failed read has already returned its error
    // above.
    if (!record) return std::optional<InstallRecord>();
    // Copied out first, because the record is moved into the shared pointer on the next line.
    const std::string version = record->ReleaseVersion;
    return InstallRecord{version, std::make_shared<const installstate::Record>(std::move(*record))};
  };
  c.Same = [](const fs::path& a, const fs::path& b) {
    return installstate::Same(a.string(), b.string());
  };
  c.ValidateRuntime = [](const fs::path& install_dir, std::string_view product,
                         const InstallUser& user, const InstallRecord& record) -> base::Result<> {
    const installstate::User u{user.SID, user.SessionID, user.LocalAppData.string()};
    std::optional<installstate::Record> full;
    // The shared record is const, so it is copied. Without one, full stays empty and the
    // validation is told that there is no record.
    if (record.Full) full = *record.Full;
    return installstate::ValidateRuntime(install_dir.string(), product, u, full);
  };
  return c;
}

}  // namespace lumrik::app
