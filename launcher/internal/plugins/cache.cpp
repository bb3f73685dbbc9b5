#include "launcher/internal/plugins/cache.hpp"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "base/file.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "base/utf8path.hpp"

namespace lumrik::plugins {

namespace fs = std::filesystem;

base::Result<> SafePath(std::string_view path) {
  auto absolute = base::file::AbsolutePath(path);
  if (!absolute || path.empty()) return base::Fail(base::Error("invalid plugin cache path"));
  bool first = true;
  for (fs::path p(base::PathFromUTF8(*absolute));; p = p.parent_path(), first = false) {
    const std::string component = p.string();
    auto info = base::file::InspectEntry(component);
    // Below a plain file POSIX says "not a directory" where Windows says "not found";
    // either way the walk goes on up and finds the file.
    if (!info && base::file::IsNotFound(info.error())) info = std::optional<base::file::FileInfo>();
    if (!info)
      return base::Fail(base::Error::WithCause("inspect plugin cache path failed", info.error()));
    if (*info) {
      auto link = base::file::PathEntryIsReparsePoint(component, **info);
      if (!link.has_value() || *link)
        return base::Fail(base::Error("plugin cache path contains a link or reparse point"));
      if (!first && (*info)->kind != base::file::EntryKind::Directory)
        return base::Fail(base::Error("plugin cache ancestor is not a directory"));
    }
    if (p.parent_path() == p) return {};
  }
}

base::Result<bool> VerifyPackage(const base::Context& ctx, const std::string& path,
                                 const Package& package) {
  auto file = base::file::OpenNoFollow(path);
  if (!file) {
    if (base::file::IsNotFound(file.error())) return false;
    return base::Fail(base::Error::WithCause("read plugin cache failed", file.error()));
  }
  auto info = file->Info();
  if (!info || !info->Regular()) return base::Fail(base::Error("invalid plugin cache file"));
  if (info->size != package.SizeBytes) return false;

  // One byte beyond the size shows a file that grew since its status was read.
  base::Sha256 hash;
  const std::int64_t limit = package.SizeBytes + 1;
  std::int64_t read = 0;
  while (read < limit) {
    LUMRIK_TRY(ctx.Check());
    auto chunk =
        file->ReadUpTo(static_cast<std::size_t>(std::min<std::int64_t>(65536, limit - read)));
    if (!chunk) return base::Fail(chunk.error());
    if (chunk->empty()) break;
    hash.Update(*chunk);
    read += static_cast<std::int64_t>(chunk->size());
  }
  return read == package.SizeBytes && hash.HexDigest() == package.SHA256;
}

namespace {

constexpr std::string_view kDownloadPrefix = ".plugin-", kDownloadSuffix = ".tmp";

// Downloads this process is writing. Creating a name and sweeping one both hold the
// mutex, so a sweep never sees a download that is not yet registered.
struct Downloads {
  std::mutex mu;
  std::set<std::string> paths;
};
Downloads& downloads() {
  static Downloads* table = new Downloads;  // outlives every task that may still release
  return *table;
}

bool atomicTemporaryOf(std::string_view name, std::string_view target) {
  // "<target>.<decimal number>.tmp", the atomic writer's temporary name.
  if (!name.starts_with(std::string(target) + ".") || !name.ends_with(".tmp")) return false;
  const std::string_view number = name.substr(target.size() + 1, name.size() - target.size() - 5);
  return !number.empty() &&
         std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Removes dir/name when it is a plain file of the process user that nothing holds.
void removeLeftover(const std::string& dir, const std::string& name) {
  const std::string path = (base::PathFromUTF8(dir) / base::PathFromUTF8(name)).string();
  if (!SafePath(path)) return;
  auto info = base::file::InspectEntry(path);
  if (!info || !*info || !(*info)->Regular()) return;
  auto owned = base::file::EntryOwnedByProcessUser(path);
  if (owned && *owned) (void)base::file::RemoveFile(path);
}

}  // namespace

base::Result<base::file::File> DownloadName::Create(const std::string& dir, DownloadName& name) {
  std::lock_guard lock(downloads().mu);
  auto file = LUMRIK_TRY(base::file::CreateTemporaryFile(dir, kDownloadPrefix, kDownloadSuffix));
  name.path_ = file.Path();
  downloads().paths.insert(name.path_);
  return file;
}

DownloadName::~DownloadName() {
  if (path_.empty()) return;
  std::lock_guard lock(downloads().mu);
  downloads().paths.erase(path_);
}

void SweepCacheLeftovers(const std::string& cache_root, std::string_view environment_id) {
  const std::string packages = (base::PathFromUTF8(cache_root) / "packages").string();
  if (auto names = base::file::ListDirectoryNames(packages); names && *names)
    for (const auto& name : **names) {
      if (!base::file::IsTemporaryName(name, kDownloadPrefix, kDownloadSuffix)) continue;
      std::lock_guard lock(downloads().mu);
      if (!downloads().paths.contains(
              (base::PathFromUTF8(packages) / base::PathFromUTF8(name)).string()))
        removeLeftover(packages, name);
    }
  const std::string manifests =
      (base::PathFromUTF8(cache_root) / "profiles" / base::PathFromUTF8(environment_id)).string();
  if (auto names = base::file::ListDirectoryNames(manifests); names && *names)
    for (const auto& name : **names)
      if (atomicTemporaryOf(name, "manifest.json")) removeLeftover(manifests, name);
}

namespace {

// The lock table: one entry per package path while anyone holds or waits for it.
struct PackageLock {
  std::mutex mu;
  std::condition_variable changed;
  bool held = false;  // the one-slot token
  int refs = 0;       // holders and waiters; guarded by the table's mutex
};

struct PackageLocks {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<PackageLock>> entries;

  std::shared_ptr<PackageLock> Enter(const std::string& key) {
    std::lock_guard lock(mu);
    auto& entry = entries[key];
    if (!entry) entry = std::make_shared<PackageLock>();
    ++entry->refs;
    return entry;
  }
  void Leave(const std::string& key) {
    std::lock_guard lock(mu);
    auto it = entries.find(key);
    if (it != entries.end() && --it->second->refs == 0) entries.erase(it);
  }
};

PackageLocks& packageLocks() {
  static PackageLocks* table = new PackageLocks;  // outlives every task that may still release
  return *table;
}

}  // namespace

base::Result<CacheLockRelease> LockCachePath(const base::Context& ctx, std::string_view path) {
  // Windows compares names without regard to case; one key per file on every platform.
  const std::string key =
      base::text::ToLowerASCII(base::PathFromUTF8(path).lexically_normal().string());
  PackageLocks& table = packageLocks();
  std::shared_ptr<PackageLock> entry = table.Enter(key);

  // Subscribed before taking the entry's mutex: OnSet runs at once on an ended context.
  auto wake = ctx.Done().OnSet([entry] {
    std::lock_guard lock(entry->mu);
    entry->changed.notify_all();
  });
  {
    std::unique_lock lock(entry->mu);
    entry->changed.wait(lock, [&] { return !entry->held || ctx.Done().IsSet(); });
    if (!entry->held) {
      entry->held = true;
    } else {
      lock.unlock();
      table.Leave(key);
      return base::Fail(*ctx.Err());
    }
  }
  return CacheLockRelease([entry, key, &table] {
    {
      std::lock_guard lock(entry->mu);
      entry->held = false;
    }
    // Every waiter rechecks; one whose context ended must not swallow the only wake-up.
    entry->changed.notify_all();
    table.Leave(key);
  });
}

}  // namespace lumrik::plugins
