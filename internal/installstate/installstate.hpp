// What the installer put where, and the file-system guards around reading it: the shared
// and per-user installation records, the recovery head an interrupted update leaves, their
// bounded strict reading, the start-up check of the installed program and browser runtime,
// path identity (Same, Child), pins that keep directories and files from being moved or
// replaced while in use, the canonical path form, and the protected directory check.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace lumrik::installstate {

inline constexpr std::size_t MaxRecordSize = 8388608;
inline constexpr std::size_t MaxRecoveryHeadSize = 65536;

struct Component {
  std::string ID;
  std::string Version;
  std::string Root;
  std::string Path;
  std::int64_t Size = 0;
  std::string SHA256;
  std::string Owner;
};

struct Record {
  std::int64_t Schema = 0;
  std::string InstallationID;
  std::string ProductID;
  std::string BuildType;
  std::string InstallDir;
  std::string ReleaseVersion;
  std::int64_t BootstrapProtocol = 0;
  std::string UserSID;
  std::vector<Component> Components;
  std::string UpdatedAt;

  base::Result<> Validate(const std::string& install_dir, std::string_view product_id) const;
};

struct RecoveryHead {
  std::int64_t Schema = 0;
  std::string InstallationID;
  std::string ProductID;
  std::string UserSID;
  std::string TransactionID;
  std::string InstallDir;
  std::string UpdateDir;
  std::string StagingDir;
  std::string TargetVersion;
  std::string Phase;
  std::int64_t UpdaterSize = 0;
  std::string UpdaterSHA256;
};

// The Windows user the launcher runs as (POSIX: "uid:N", the login session number, the
// local application data folder).
struct User {
  std::string SID;
  std::uint32_t SessionID = 0;
  std::string LocalAppData;
};
base::Result<User> CurrentUser();

base::Result<std::string> Product(std::string_view build_type);
bool ValidID(std::string_view s);
base::Result<std::string> NewID();

std::string RecordPath(const std::string& install_dir);
std::string UserRecordPath(const std::string& user_root);
std::string RecoveryHeadPath(const std::string& install_dir);
std::string RecoveryUpdaterPath(const std::string& install_dir);

base::Result<std::optional<Record>> ReadRecord(const std::string& install_dir,
                                               std::string_view product_id);
base::Result<std::optional<RecoveryHead>> ReadRecovery(const std::string& install_dir,
                                                       std::string_view product_id,
                                                       const User& user);

base::Result<std::string> ReadBytes(const std::string& path, std::size_t limit);
template <class T>
base::Result<> ReadJSON(const std::string& path, T& out, std::size_t limit);

base::Result<std::string> HashReader(std::istream& in);
base::Result<> VerifyFile(const std::string& path, std::int64_t size, std::string_view digest);

bool Same(const std::string& a, const std::string& b);
bool Child(const std::string& parent, const std::string& child);

base::Result<> ValidateRoots(const std::string& install_dir, const std::string& local_app_data,
                             std::string_view product_id);
base::Result<> ValidateRuntime(const std::string& install_dir, std::string_view product_id,
                               const User& user, const std::optional<Record>& shared);

// ---- Pins --------------------------------------------------------------------

// Undoes a pin once: on Run or destruction, whichever comes first. Recheck confirms,
// before each use of the pinned path, that the path still names the pinned object.
class Release {
 public:
  Release() = default;
  explicit Release(std::function<void()> fn, std::function<base::Result<>()> check = {})
      : fn_(std::move(fn)), check_(std::move(check)) {}
  Release(Release&& other) noexcept
      : fn_(std::exchange(other.fn_, nullptr)), check_(std::exchange(other.check_, nullptr)) {}
  Release& operator=(Release&& other) noexcept {
    if (this != &other) {
      Run();
      fn_ = std::exchange(other.fn_, nullptr);
      check_ = std::exchange(other.check_, nullptr);
    }
    return *this;
  }
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;
  ~Release() { Run(); }
  void Run() {
    check_ = nullptr;
    if (auto fn = std::exchange(fn_, nullptr)) fn();
  }
  base::Result<> Recheck() const {
    if (!fn_) return base::Failf("directory pin was released");
    return check_ ? check_() : base::Ok();
  }

 private:
  std::function<void()> fn_;
  std::function<base::Result<>()> check_;
};

// A read-only pin: the directory can be neither moved, removed nor written by others.
base::Result<Release> PinDirectory(const std::string& path);
// A pin that still lets others write inside; a guard file keeps the directory non-empty.
base::Result<Release> PinWritableDirectory(const std::string& path);
// Pins from the volume root down to path, creating missing levels (mode on POSIX); only the
// path itself and what lies below mutable_root are pinned writable.
base::Result<Release> PinAncestors(const std::string& path, const std::string& mutable_root,
                                   bool create, unsigned mode);
base::Result<Release> EnsurePinnedDirectory(const std::string& path, unsigned mode);

// A plain file held open so that it cannot be swapped between its check and its use.
class FilePin {
 public:
  struct Handle;
  explicit FilePin(std::unique_ptr<Handle> handle);
  FilePin(FilePin&&) noexcept;
  FilePin& operator=(FilePin&&) noexcept;
  ~FilePin();

  // Size and SHA-256 of the pinned file's content, read through the held handle.
  base::Result<> Verify(std::int64_t size, std::string_view digest) const;
  // The path still names the pinned file (POSIX: same device and inode).
  base::Result<> StillAt(const std::string& path) const;
  void Release();

 private:
  std::unique_ptr<Handle> handle_;
};
base::Result<FilePin> PinFile(const std::string& path);

// Absolute, the deepest existing part resolved to its final path, the rest kept as given.
base::Result<std::string> CanonicalPath(const std::string& path);
base::Result<> ValidateSystemInstallRoot(const std::string& canonical);
base::Result<> ValidateProtectedDirectory(const std::string& path);

// Guard file name inside a writably pinned directory.
std::string GuardFileName(std::string_view id);

}  // namespace lumrik::installstate

namespace lumrik::base::json {
template <>
struct Record<installstate::Component> {
  using C = installstate::Component;
  static constexpr auto fields = std::tuple{Field("id", &C::ID),      Field("version", &C::Version),
                                            Field("root", &C::Root),  Field("path", &C::Path),
                                            Field("size", &C::Size),  Field("sha256", &C::SHA256),
                                            Field("owner", &C::Owner)};
};
template <>
struct Record<installstate::Record> {
  using R = installstate::Record;
  static constexpr auto fields = std::tuple{
      Field("schema", &R::Schema),
      Field("installation_id", &R::InstallationID),
      Field("product_id", &R::ProductID),
      Field("build_type", &R::BuildType),
      Field("install_dir", &R::InstallDir),
      Field("release_version", &R::ReleaseVersion),
      Field("bootstrap_protocol", &R::BootstrapProtocol),
      Field("user_sid", &R::UserSID),
      Field("components", &R::Components),
      Field("updated_at", &R::UpdatedAt),
  };
};
template <>
struct Record<installstate::RecoveryHead> {
  using H = installstate::RecoveryHead;
  static constexpr auto fields = std::tuple{
      Field("schema", &H::Schema),
      Field("installation_id", &H::InstallationID),
      Field("product_id", &H::ProductID),
      Field("user_sid", &H::UserSID),
      Field("transaction_id", &H::TransactionID),
      Field("install_dir", &H::InstallDir),
      Field("update_dir", &H::UpdateDir),
      Field("staging_dir", &H::StagingDir),
      Field("target_version", &H::TargetVersion),
      Field("phase", &H::Phase),
      Field("updater_size", &H::UpdaterSize),
      Field("updater_sha256", &H::UpdaterSHA256),
  };
};
}  // namespace lumrik::base::json

#include "internal/updatewire/updatewire.hpp"

template <class T>
lumrik::base::Result<> lumrik::installstate::ReadJSON(const std::string& path, T& out,
                                                      std::size_t limit) {
  const std::string bytes = LUMRIK_TRY(ReadBytes(path, limit));
  return updatewire::StrictJSON(bytes, out);
}
