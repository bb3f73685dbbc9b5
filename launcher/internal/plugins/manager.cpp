/*
 * Turns an environment's plugin snapshot into a manifest on disk that names local package files
 * checked by size and SHA-256. Prepare checks the identity, fetches and validates the snapshot,
 * and hands it to PrepareSnapshot, which asks EnsurePackage for one package at a time.
 * EnsurePackage works under a lock on the package path and either returns the cached file or
 * downloads, checks and moves a new one into place. ErrDownloadExpired passes up from there to
 * Prepare, which answers the first one with a second snapshot. The manifest is written last, after
 * its packages are in place.
 */
#include "launcher/internal/plugins/manager.hpp"

#include <charconv>
#include <chrono>
#include <filesystem>
#include <utility>

#include "base/file.hpp"
#include "base/random.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "base/utf8path.hpp"
#include "launcher/internal/atomicfile/atomicfile.hpp"
#include "launcher/internal/credential/credential.hpp"
#include "launcher/internal/plugins/cache.hpp"
#include "launcher/internal/useragent/useragent.hpp"

namespace lumrik::plugins {

namespace fs = std::filesystem;
using base::Error;
using base::Fail;

const Error ErrDownloadExpired = Error::Named("plugin download URL expired");

namespace {

// Plain messages; the cause stays reachable for diagnosis but never shows in the text.
std::unexpected<Error> Failed(const char* text, const Error& cause) {
  return Fail(Error::WithCause(text, cause));
}

// Releases the package lock on every way out of EnsurePackage.
class HeldLock {
 public:
  // An empty function is tolerated, because calling an empty std::function in the destructor would
  // throw.
  explicit HeldLock(CacheLockRelease release) : release_(std::move(release)) {}
  // A copy would release the same lock a second time.
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock() {
    if (release_) release_();
  }

 private:
  CacheLockRelease release_;
};

base::Result<std::string> newRequestID() {
  auto id = base::RandomHexID();
  if (!id) return Fail(Error::WithCause("read random request ID failed", std::move(id.error())));
  return id;
}

// The names must be relative: appending an absolute path with /= discards everything joined before
// it.
std::string joinPath(const std::string& dir, std::initializer_list<std::string_view> names) {
  fs::path p(base::PathFromUTF8(dir));
  for (auto n : names) p /= base::PathFromUTF8(n);
  return p.string();
}

// A NUL would cut the path short where it is passed on as a C string, and a relative root would
// depend on the working directory.
bool validAccountRoot(std::string_view root) {
  if (root.empty() || root.find('\0') != std::string_view::npos) return false;
  return base::PathFromUTF8(root).is_absolute();
}

// Uses the wall clock, not a steady one, since the result is compared with the snapshot's
// ExpiresAt.
std::int64_t nowUnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What the download's body sink saw: the head first, then at most size + 1 bytes into
// the temporary file and the hash.
struct Download {
  base::file::File& file;
  // The package size plus one, so a body that is too long is noticed after a single surplus byte.
  std::int64_t limit;
  base::Sha256 hash;
  // Stays 0 until a response head arrives; the failure handling uses this to tell a lost
  // connection from a broken body.
  int status = 0;
  std::optional<std::string> declared_length;
  std::int64_t copied = 0;
  bool write_failed = false;
};

// The whole text must be the number: for size 200000, "200000" passes, while "200000x" stops
// before its end and fails. An overflowing value fails through ec.
bool declaredLengthIs(const std::optional<std::string>& declared, std::int64_t size) {
  if (!declared) return true;  // undeclared lengths are fine; the copy counts the bytes
  std::int64_t value = -1;
  auto [end, ec] = std::from_chars(declared->data(), declared->data() + declared->size(), value);
  return ec == std::errc() && end == declared->data() + declared->size() && value == size;
}

}  // namespace

Manager::Manager(std::shared_ptr<const ControlAPI> control, base::http::Client transfer,
                 ManagerLimits limits)
    : control_(std::move(control)), transfer_(std::move(transfer)), limits_(limits) {}

// The timeout and redirect rules are set after the source's options are copied, so they win over
// the source. A redirect then reaches EnsurePackage as a plain non-200 answer.
std::shared_ptr<Manager> NewManager(std::shared_ptr<const ControlAPI> control,
                                    const base::http::Client* source, ManagerLimits limits) {
  base::http::ClientOptions options = source ? source->Options() : base::http::ClientOptions{};
  options.timeout = {};
  options.redirects = base::http::RedirectPolicy::kNone;
  return std::make_shared<Manager>(std::move(control), base::http::Client(std::move(options)),
                                   limits);
}

base::Result<Manifest> Manager::Prepare(const base::Context& caller,
                                        std::string_view environment_id, std::string_view user_id,
                                        std::string_view account_root) const {
  if (!control_) return Fail(Error("plugin control service is unavailable"));
  // Both attempts share this deadline; a second snapshot does not start the time again.
  auto [ctx, cancel] = base::WithTimeout(caller, limits_.preparation);

  // Both IDs become folder names, so they are checked before a file or the network is touched. The
  // user ID must already equal its normalized form; it is refused rather than corrected.
  if (!MatchesUUIDPattern(environment_id) || user_id.empty() ||
      credential::NormalizeUserID(user_id) != user_id || !validAccountRoot(account_root))
    return Fail(Error("invalid plugin cache identity or account root"));

  const std::string cache_root = joinPath(std::string(account_root), {user_id, "PluginCache"});
  // Must come before the sweep, which deletes files below this path.
  LUMRIK_TRY(SafePath(cache_root));
  SweepCacheLeftovers(cache_root, environment_id);

  std::optional<Manifest> manifest;
  // Attempt 0 may end with an expired address and go round again; the same error in attempt 1
  // returns. The loop is therefore left only with the manifest set, which the dereferences below
  // rely on.
  for (int attempt = 0; attempt < 2 && !manifest; ++attempt) {
    LUMRIK_TRY(ctx.Check());
    auto snapshot = control_->FetchPluginSnapshot(ctx, environment_id);
    if (!snapshot) return Fail(base::Wrap(snapshot.error(), "fetch plugin snapshot"));
    LUMRIK_TRY(snapshot->Validate(environment_id));
    auto prepared = PrepareSnapshot(ctx, cache_root, *snapshot);
    if (prepared) {
      manifest = std::move(*prepared);
    } else if (attempt > 0 || !prepared.error().Is(ErrDownloadExpired)) {
      return Fail(prepared.error());
    }
    // An expired address in the first attempt: a fresh snapshot brings fresh addresses.
  }

  const std::string manifest_dir = joinPath(cache_root, {"profiles", environment_id});
  const std::string manifest_path = joinPath(manifest_dir, {"manifest.json"});
  // Checked before the folders are created, so that none is made through a link, and again
  // afterwards, because this first check passes over components that do not exist yet.
  LUMRIK_TRY(SafePath(manifest_path));
  if (auto made = base::file::CreateDirectories(manifest_dir, 0700); !made)
    return Failed("create plugin manifest directory failed", made.error());
  LUMRIK_TRY(SafePath(manifest_path));
  // A preparation that has run out of time stops here and leaves the previous manifest as it was.
  LUMRIK_TRY(ctx.Check());
  if (auto written = atomicfile::WriteJSON(manifest_path, *manifest); !written)
    return Failed("publish plugin manifest failed", written.error());
  return std::move(*manifest);
}

base::Result<Manifest> Manager::PrepareSnapshot(const base::Context& ctx,
                                                const std::string& cache_root,
                                                const Snapshot& snapshot) const {
  Manifest manifest;
  manifest.Version = ProtocolVersion;
  manifest.RequestID = LUMRIK_TRY(newRequestID());
  manifest.EnvironmentUUID = snapshot.EnvironmentUUID;
  manifest.SnapshotDigest = snapshot.SnapshotDigest;
  manifest.Complete = true;
  // Creates an empty list, so a snapshot without plugins gives "plugins": [] rather than a missing
  // value.
  manifest.Plugins.emplace();
  // Keeps the snapshot's order. The first failing package ends the loop, but those already stored
  // stay in the cache for the next attempt.
  for (const SnapshotItem& item : *snapshot.Plugins) {
    std::string path = LUMRIK_TRY(EnsurePackage(ctx, cache_root, item.Package));
    manifest.Plugins->push_back(ManifestItem{
        .UUID = item.UUID,
        .ExtensionID = item.ExtensionID,
        .Revision = item.Revision,
        .VersionID = item.VersionID,
        .Version = item.Version,
        .Package = LocalPackage{.Path = std::move(path),
                                .Format = item.Package.Format,
                                .SHA256 = item.Package.SHA256,
                                .SizeBytes = item.Package.SizeBytes,
                                .MinimumChromeVersion = item.Package.MinimumChromeVersion},
    });
  }
  LUMRIK_TRY(manifest.Validate());
  return manifest;
}

base::Result<std::string> Manager::EnsurePackage(const base::Context& ctx,
                                                 const std::string& cache_root,
                                                 const Package& package) const {
  const std::string dir = joinPath(cache_root, {"packages"});
  // Named by content, so plugins and environments with the same bytes and format share one file.
  const std::string path = joinPath(dir, {package.SHA256 + "." + package.Format});

  // Taken before the cache is checked: a caller that waited here finds the file the previous
  // holder published and needs no download. Declared first, it is released after the temporary
  // file has been dealt with.
  HeldLock lock(LUMRIK_TRY(LockCachePath(ctx, path)));
  LUMRIK_TRY(SafePath(path));
  LUMRIK_TRY(ctx.Check());
  // A verified copy serves even when its address has expired: no request at all.
  if (LUMRIK_TRY(VerifyPackage(ctx, path, package))) return path;
  // The expiry second itself already counts as expired.
  if (nowUnixSeconds() >= package.ExpiresAt) return Fail(ErrDownloadExpired);

  if (auto made = base::file::CreateDirectories(dir, 0700); !made)
    return Failed("create plugin package cache failed", made.error());
  LUMRIK_TRY(SafePath(path));
  DownloadName download_name;  // released after the file below is gone
  auto file = DownloadName::Create(dir, download_name);
  if (!file) return Failed("create plugin download file failed", file.error());
  base::file::TemporaryName temporary(*file);

  // Starts only after the lock is held, so waiting does not use up download time. Being derived
  // from ctx, it also ends when the preparation does.
  auto [dctx, cancel] = base::WithTimeout(ctx, limits_.download);
  Download d{.file = *file, .limit = package.SizeBytes + 1};
  base::http::Request request{
      .url = package.URL,
      .headers = {{"User-Agent", useragent::Launcher()}},
      .body_sink = [&](std::string_view chunk) -> base::Result<> {
        // The difference stays positive because the sink fails once the limit is reached. With
        // 199990 of 200000 bytes copied, a longer chunk is cut to 11 bytes, which brings copied to
        // 200001 and ends the transfer below.
        chunk = chunk.substr(0, static_cast<std::size_t>(d.limit - d.copied));
        d.hash.Update(chunk);
        if (!d.file.Write(chunk)) {
          d.write_failed = true;
          return base::Fail(Error("write plugin download file failed"));
        }
        d.copied += static_cast<std::int64_t>(chunk.size());
        if (d.copied >= d.limit) return base::Fail(Error("plugin package exceeds its size"));
        return {};
      },
      .body_accept =
          [&](int status, const std::vector<base::http::Header>& headers) {
            // Recorded before the verdict, since the code after Do reads the status and length
            // even when the body was refused.
            d.status = status;
            for (const auto& h : headers)
              if (base::text::EqualFoldASCII(h.name, "Content-Length")) {
                d.declared_length = h.value;
                break;
              }
            return status == 200 && declaredLengthIs(d.declared_length, package.SizeBytes);
          },
  };
  auto response = transfer_.Do(dctx, request);
  if (!response) {
    const auto* failure = base::http::FailureOf(response.error());
    if (failure && failure->phase == base::http::FailurePhase::kRequest)
      return Failed("invalid plugin download request", response.error());
    // No head arrived or sending failed. Only the end of the whole preparation is passed on as
    // such; the package's own deadline is reported as a failed download.
    if (d.status == 0 || !failure || failure->phase == base::http::FailurePhase::kSend) {
      if (auto ended = ctx.Err()) return Fail(*ended);
      return Failed("plugin package download failed", response.error());
    }
    // The body broke off or outgrew the size. An ended deadline says so itself rather
    // than passing for a bad package.
    if (auto ended = dctx.Err()) return Fail(*ended);
    return Failed("plugin package size or SHA-256 mismatch", response.error());
  }
  // A refused address is treated like an expired one, so Prepare can try again with a fresh
  // snapshot.
  if (response->status == 401 || response->status == 403) return Fail(ErrDownloadExpired);
  if (response->status != 200 || !declaredLengthIs(d.declared_length, package.SizeBytes))
    return Fail(Error("plugin package download response invalid"));
  // Catches what the head could not show, such as 199999 bytes without a declared length, or the
  // right count with other content.
  if (d.write_failed || d.copied != package.SizeBytes || d.hash.HexDigest() != package.SHA256)
    return Fail(Error("plugin package size or SHA-256 mismatch"));
  LUMRIK_TRY(dctx.Check());

  // Flushed and closed before the move, so the final name does not appear on a file with bytes
  // still buffered.
  if (auto flushed = file->Flush(); !flushed)
    return Failed("flush plugin package failed", flushed.error());
  if (auto closed = file->Close(); !closed)
    return Failed("close plugin package failed", closed.error());
  // The path is checked once more, as it may have changed during the download.
  LUMRIK_TRY(SafePath(path));
  if (auto moved = atomicfile::Replace(file->Path(), path); !moved)
    return Failed("publish plugin package failed", moved.error());
  return path;
}

}  // namespace lumrik::plugins
