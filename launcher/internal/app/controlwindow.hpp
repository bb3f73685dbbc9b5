// Getting the control window's browser ready: the runtime exists and the user may modify
// its folder, password saving is off in its profile, its file version for the user
// agent, and its fixed argument list.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "launcher/internal/atomicfile/atomicfile.hpp"

namespace lumrik::app {

// The Windows Modify right on a directory (no FILE_DELETE_CHILD, WRITE_DAC, WRITE_OWNER).
inline constexpr std::uint32_t kRequiredChromiumModifyMask = 0x1301BF;
inline constexpr std::uint8_t kAccessAllowedAceType = 0;
inline constexpr std::uint8_t kObjectInheritAce = 0x01;
inline constexpr std::uint8_t kContainerInheritAce = 0x02;
inline constexpr std::uint8_t kNoPropagateInheritAce = 0x04;
inline constexpr std::uint8_t kInheritOnlyAce = 0x08;
inline constexpr std::uint8_t kInheritedAce = 0x10;

// One entry of a directory's access list; unreadable entries come as nullopt.
struct AccessEntry {
  std::uint8_t type = kAccessAllowedAceType;
  std::uint8_t flags = 0;
  std::uint32_t mask = 0;
  std::string sid;
};
using AccessList = std::vector<std::optional<AccessEntry>>;

// Yes when an entry grants sid Modify on the directory and everything below it.
bool AclHasChromiumModifyAccess(const AccessList& dacl, std::string_view sid);

base::Result<> PrepareChromium(const std::filesystem::path& executable);
base::Result<> EnsureChromiumModifyAccess(const std::filesystem::path& dir);
base::Result<> DisableMainPasswordSaving(const std::filesystem::path& user_data_dir);

// DisableMainPasswordSaving in two steps: everything up to the new content written beside
// the file, then Finish, which flushes it to disk and moves it into place. Dropped
// unfinished, the file keeps its previous content.
class PreferencesEdit {
 public:
  explicit PreferencesEdit(atomicfile::PendingWrite pending) : pending_(std::move(pending)) {}
  base::Result<> Finish();

 private:
  atomicfile::PendingWrite pending_;
};
base::Result<PreferencesEdit> BeginDisableMainPasswordSaving(
    const std::filesystem::path& user_data_dir);
// "a.b.c.d" of the executable's file version.
base::Result<std::string> ChromiumFileVersion(const std::filesystem::path& executable);

// Whether a running browser holds the user data directory, by Chromium's own singleton
// lock. When that cannot be told, it counts as held.
bool BrowserHoldsProfile(const std::filesystem::path& user_data_dir);

std::vector<std::string> MainChromiumArgs(std::string_view app_url,
                                          const std::filesystem::path& user_data_dir,
                                          std::string_view version);

namespace platform {
// What the access step needs of the system, shaped after the token and security calls.
base::Result<std::string> CurrentUserSID();
// Nullopt: the directory has a NULL DACL, which grants everyone everything. A
// descriptor without any DACL is an error.
base::Result<std::optional<AccessList>> ReadDirectoryDACL(const std::filesystem::path& dir);
// Merges the granting entry into the directory's DACL and writes it back.
base::Result<> GrantChromiumModifyAccess(const std::filesystem::path& dir, std::string_view sid);

// The fixed file version block of an executable's version resource; the size of the
// whole resource is checked before it is read.
struct FixedFileVersion {
  std::uint32_t ms = 0;  // high word: major, low word: minor
  std::uint32_t ls = 0;  // high word: build, low word: patch
};
base::Result<std::uint64_t> FileVersionInfoSize(const std::filesystem::path& executable);
// Nullopt when the resource holds no valid fixed block.
base::Result<std::optional<FixedFileVersion>> ReadFixedFileVersion(
    const std::filesystem::path& executable, std::uint64_t size);
}  // namespace platform

}  // namespace lumrik::app
