// What the build fixed: the release channel, version, source revision, dirty flag, build
// time and production host, and the identity of each release channel.
#pragma once

#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "lumrik/build_values.hpp"

namespace lumrik::buildinfo {

inline constexpr std::string_view Channel = build_values::kChannel;
inline constexpr std::string_view Version = build_values::kVersion;
inline constexpr std::string_view Commit = build_values::kCommit;
inline constexpr std::string_view Dirty = build_values::kDirty;
inline constexpr std::string_view BuildTime = build_values::kBuildTime;
// Host of the stable channel's web application; the production address and origin are
// "https://" + this host.
inline constexpr std::string_view ProductionHost = build_values::kProductionHost;

std::string ProductionAddress(std::string_view production_host = ProductionHost);

struct Identity {
  std::string Channel;
  std::string ProductID;
  std::string ArtifactTag;
  std::string DisplayName;
  std::string BridgeAddress;
  friend bool operator==(const Identity&, const Identity&) = default;
};

// "stable" or "test", compared exactly; anything else is "unknown release channel %q".
base::Result<Identity> ForChannel(std::string_view channel);

struct BuildValues {
  std::string_view channel = Channel;
  std::string_view version = Version;
  std::string_view commit = Commit;
  std::string_view dirty = Dirty;
  std::string_view build_time = BuildTime;
};

// The build identity as a JSON object with its members in name order: build_time,
// channel, commit, dirty (false exactly when the build said "false"), product_id, version.
base::Result<base::json::Json> Metadata(const BuildValues& values = {});

}  // namespace lumrik::buildinfo
