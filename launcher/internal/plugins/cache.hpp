// The plugin cache's file rules, shared by every preparation in the process.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/file.hpp"
#include "base/result.hpp"
#include "launcher/internal/plugins/plugins.hpp"

namespace lumrik::plugins {

// Refuses a cache path with a link (a reparse point on Windows) in any existing component,
// or an existing ancestor that is not a directory. Missing components are fine: they are
// created later and checked again.
base::Result<> SafePath(std::string_view path);

// Whether the file at path is the package, checked by size and SHA-256 (a cached file is
// never trusted by its name). Missing or different: false.
base::Result<bool> VerifyPackage(const base::Context& ctx, const std::string& path,
                                 const Package& package);

// A new download file ".plugin-*.tmp" in dir, known to this process as in progress until
// the returned name is released; a sweep never takes it.
class DownloadName {
 public:
  static base::Result<base::file::File> Create(const std::string& dir, DownloadName& name);
  DownloadName() = default;
  DownloadName(const DownloadName&) = delete;
  DownloadName& operator=(const DownloadName&) = delete;
  ~DownloadName();

 private:
  std::string path_;
};

// Clears what a crashed preparation left in the cache: download files in "packages" that
// no preparation of this process is writing, and the temporary files of the environment's
// manifest. Only plain files with those names that the process user owns are removed;
// failures are left for the next sweep.
void SweepCacheLeftovers(const std::string& cache_root, std::string_view environment_id);

// One holder per package path in the whole process; the others wait, or give up with
// the context's error when it ends first. Call the result to release.
using CacheLockRelease = std::function<void()>;
base::Result<CacheLockRelease> LockCachePath(const base::Context& ctx, std::string_view path);

}  // namespace lumrik::plugins
