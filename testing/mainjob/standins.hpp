// Every outside service of a whole launcher run, started on loopback: the cloud API with
// object storage, the IP lookup services, an upstream HTTP proxy and the release server,
// scripted so that one environment opens through either door, and the test-channel
// config.json that points the launcher at them. The main job and the process tests share
// it; the launcher, Portvane and the browser stand-in are started by their callers.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace lumrik::testing::mainjob {

// The environment the cloud knows, and the credentials of its two doors.
inline constexpr const char* kEnvironmentID = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr const char* kEnvironmentName = "Stand-in shop";
inline constexpr const char* kAPIKey = "5f3c2a1b9e8d7c6b5a4f3e2d1c0b9a8f";  // Local API (X-API-Key)
inline constexpr const char* kToken = "lumrik-standin-token";               // bridge sign-in
inline constexpr const char* kUserID = "4242";
// The exit address the lookup services report through the environment's proxy.
inline constexpr const char* kExitIP = "203.0.113.7";

struct Options {
  // A newer release to offer, with this file as its Updater; empty: the release server
  // offers the running version, so a check finds nothing to do.
  std::string offer_version;
  std::string updater_path;
  std::string current_version;  // the launcher's version (the build's when empty)
};

class StandIns {
 public:
  static base::Result<std::unique_ptr<StandIns>> Start(const Options& options = {});
  ~StandIns();
  StandIns(const StandIns&) = delete;
  StandIns& operator=(const StandIns&) = delete;

  // The test-channel config.json for a launcher served by these stand-ins.
  nlohmann::json Config() const;
  std::string CloudURL() const;
  std::string ReleaseManifestURL() const;
  int UpstreamProxyPort() const;

  // "METHOD path" of every request the cloud and its object storage received, in order.
  std::vector<std::string> CloudCalls() const;
  // The targets the upstream proxy was asked to connect to.
  std::vector<std::string> ProxyTargets() const;
  // The paths the release server was asked for.
  std::vector<std::string> ReleaseRequests() const;

 private:
  StandIns();
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace lumrik::testing::mainjob
