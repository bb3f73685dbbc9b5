// Preparation of an environment's managed plugins: the cloud's snapshot becomes a manifest
// whose every package lies verified in the user's plugin cache.
//
// Cache layout under <account root>/<user ID>/PluginCache:
//   packages/<sha256>.<format>        shared by every environment of the user; only grows
//   packages/.plugin-*.tmp            downloads in progress, never left behind
//   profiles/<environment ID>/manifest.json   the environment's last prepared manifest
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_client.hpp"
#include "base/result.hpp"
#include "launcher/internal/plugins/plugins.hpp"

namespace lumrik::plugins {

// "plugin download URL expired": a package address was past its expiry or refused with
// 401/403. The first one in a preparation makes it fetch a fresh snapshot.
extern const base::Error ErrDownloadExpired;

class Preparer {
 public:
  virtual ~Preparer() = default;
  virtual base::Result<Manifest> Prepare(const base::Context& ctx, std::string_view environment_id,
                                         std::string_view user_id,
                                         std::string_view account_root) const = 0;
};

struct ManagerLimits {
  std::chrono::nanoseconds preparation = std::chrono::minutes(10);  // the whole Prepare
  std::chrono::nanoseconds download = std::chrono::seconds(120);    // each package
};

class Manager final : public Preparer {
 public:
  Manager(std::shared_ptr<const ControlAPI> control, base::http::Client transfer,
          ManagerLimits limits = {});

  base::Result<Manifest> Prepare(const base::Context& ctx, std::string_view environment_id,
                                 std::string_view user_id,
                                 std::string_view account_root) const override;

  const base::http::Client& Transfer() const { return transfer_; }

 private:
  base::Result<Manifest> PrepareSnapshot(const base::Context& ctx, const std::string& cache_root,
                                         const Snapshot& snapshot) const;
  base::Result<std::string> EnsurePackage(const base::Context& ctx, const std::string& cache_root,
                                          const Package& package) const;

  std::shared_ptr<const ControlAPI> control_;
  base::http::Client transfer_;
  ManagerLimits limits_;
};

// A manager whose downloads follow no redirect and have no total limit of the client's
// own (the per-package deadline bounds them). A given source lends its proxy and CA
// settings; the redirect and time rules stay as said.
std::shared_ptr<Manager> NewManager(std::shared_ptr<const ControlAPI> control,
                                    const base::http::Client* source = nullptr,
                                    ManagerLimits limits = {});

}  // namespace lumrik::plugins
