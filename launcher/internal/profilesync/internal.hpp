// What the package's own steps share and nobody outside calls: the archive install and
// its path rules, the cookie import file's guards, and the transfer and retry rules of
// the manager.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/file.hpp"
#include "base/http_client.hpp"
#include "base/result.hpp"
#include "launcher/internal/profilesync/archive.hpp"
#include "launcher/internal/profilesync/cookieimport.hpp"
#include "launcher/internal/profilesync/manager.hpp"

namespace lumrik::profilesync {

// ---- archive install -------------------------------------------------------------------

// Moves the staged components (and with includeCookie the staged cookie import file)
// into userDataDir; components the manifest does not mark present end up absent. A
// failure puts everything back as it was.
base::Result<> InstallProfileSnapshot(const std::string& userDataDir, const std::string& staging,
                                      const ArchiveManifest& manifest, bool includeCookie);

// What an install that a crash interrupted left in backupDir: when it had not committed,
// everything it installed is removed and every moved folder and file put back; then the
// backup directory goes. Gives whether anything was put back.
base::Result<bool> RecoverInterruptedInstall(const std::string& userDataDir,
                                             const std::string& backupDir);

// The directory that holds path (a trailing separator ignored).
std::string ParentDirectory(const std::string& path);

// The prefix of what an operation on userDataDir's environment makes beside it: prefix,
// the environment's folder name and "-", so that what a crash leaves behind is found by
// the next operation of that environment and of no other.
std::string EnvironmentSiblingPrefix(std::string_view prefix, const std::string& userDataDir);

// A new empty directory "<prefix><random>" in parent (for the install without a cloud archive).
base::Result<std::string> CreateSiblingDirectory(const std::string& parent,
                                                 std::string_view prefix);

// One file of the manifest as the writer lists it.
struct ManifestFileRef {
  std::string_view path;
  std::int64_t size = 0;
  std::string_view sha256;
};
// The manifest text, exactly as the JSON encoder writes the record indented by two
// spaces, plus a line feed, handed to sink in pieces: a manifest of 200,000 files is
// never held whole. head.files is ignored; file(i) gives the i-th of `files` in order,
// and no file at all is written as null.
base::Result<> WriteArchiveManifest(const ArchiveManifest& head, std::size_t files,
                                    const std::function<ManifestFileRef(std::size_t)>& file,
                                    const std::function<base::Result<>(std::string_view)>& sink);

// ---- rules shared by the writer and the reader ------------------------------------

// The archive path rule, with the Windows names that no entry may take (device names,
// segments ending in a dot or a space).
bool ValidArchivePath(std::string_view name);

// Case-insensitive key of an entry name (Unicode simple lower case).
std::string LowerArchivePath(std::string_view name);

// Names copied into fixed blocks, so that a kept name never moves and costs its bytes
// only, not an allocation each.
class NameArena {
 public:
  std::string_view Keep(std::string_view name);

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t used_ = 0;
  std::size_t size_ = 0;
};

// The names and running total of the entries reserved so far. An archive may hold
// 200,000 entries, so each costs its name and one hash node: a hash match is confirmed
// on the names themselves.
struct ArchiveReservations {
  NameArena names;
  std::unordered_multimap<std::size_t, std::string_view> seen;  // lowered name's hash -> name
  std::int64_t total = 0;
};
// Gives the reservation's copy of name, valid as long as the reservations.
base::Result<std::string_view> ReserveArchiveEntry(std::string_view name, std::int64_t size,
                                                   ArchiveReservations& reserved);

// The lexical path from root to target stays inside root.
base::Result<> EnsurePathWithin(const std::string& root, const std::string& target);

base::Result<> ValidateArchiveRestoreTargets(const std::string& userDataDir);

// ---- cookie import file -----------------------------------------------------------------

enum class CookieImportState {
  Consumed = 0,   // no progress name: consumed, or never published
  Retryable = 1,  // the file or its ".processing" form is present
  Rejected = 2,   // the browser left a ".rejected." name
};

// The import file of a user data directory: Default/Network/"Lumrik Cookies Sync".
std::string CookieImportPath(const std::string& userDataDir);

// Writes the import document for `document` atomically and returns the published
// identity, which still names the file after the move. holdsCookies, when given, tells
// whether the import lists any cookie.
base::Result<base::file::FileInfo> PublishCookieImportFile(const std::string& userDataDir,
                                                           std::string_view document,
                                                           Clock::time_point now,
                                                           bool* holdsCookies = nullptr);

// Guard and plain-file test; a missing import file passes, a missing temporary does not.
base::Result<> ValidateCookieImportTarget(const std::string& path);
base::Result<> ValidateCookieImportTemporary(const std::string& path);

base::Result<CookieImportState> InspectCookieImportState(const std::string& networkDir);
// Refuses unless the browser has consumed every import published before.
base::Result<> EnsureCookieImportConsumed(const std::string& networkDir);

// Removes the import file that a session published (its identity in `published`), while it
// is unchanged and the browser has not taken it over.
base::Result<> ClearOwnedCookieImport(const std::string& userDataDir,
                                      const std::optional<base::file::FileInfo>& published);

// ---- ETag and address rules --------------------------------------------------------------

// The If-None-Match value for an ETag: quoted, "W/" kept; "empty object ETag" or
// "invalid object ETag" for values that cannot be sent.
base::Result<std::string> ConditionalHeader(std::string_view value);
std::string NormalizeETag(std::string_view value);
bool EqualETag(std::string_view left, std::string_view right);

base::Result<> ValidateTransferURL(std::string_view raw);
// "object storage request failed: <cause>": never the address, which carries a signature.
base::Error SafeTransferError(const base::Error& err);
// The refusal of object storage, from its status, its "x-cos-request-id" header and an
// XML "Error" body (read up to 16 KiB + 1; bodyRead false when reading it failed).
base::Error ObjectStorageResponseError(int status, const std::vector<base::http::Header>& headers,
                                       std::string_view body, bool bodyRead);
bool SafeStorageIdentifier(std::string_view value);

// The transfer client: the given one or a new one, never following redirects and with
// no overall time limit (deadlines come from contexts).
base::http::Client CacheSyncTransferClient(std::optional<base::http::Client> transfer);

// ---- retry rules -------------------------------------------------------------------------

bool RetryCacheSyncOperation(const base::Error& err);
bool CacheSyncBusy(const base::Error& err);
Duration RetryDelay(const std::vector<Duration>& delays, std::size_t attempt);
base::Result<> WaitCacheSyncRetry(const base::Context& ctx, Duration delay);

}  // namespace lumrik::profilesync
