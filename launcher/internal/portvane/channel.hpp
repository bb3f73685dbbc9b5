// Proxy channels: a loopback SOCKS5 entrance of Portvane that leads to one upstream
// proxy, reached through the channel's system-proxy relay.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"

namespace lumrik::portvane {

class SystemProxyRelay;

// What a caller asks for. Also the form of a resolved system proxy and of a relay's
// own address and credentials.
struct ProxyInfo {
  std::string ChannelID;
  std::string Protocol;  // "http", "https", "socks" or "ssh", any case, spaces allowed
  std::string Address;
  std::uint32_t Port = 0;
  std::string Username;
  std::string Password;
  // ssh upstreams only
  std::string PrivateKey;
  std::string Passphrase;
  bool IgnoreHostKey = false;
  std::string KnownHostsPath;
  std::uint32_t TimeoutSeconds = 0;
};

// What a caller gets; it owns the record.
struct ProxyChannel {
  std::string ChannelID;
  std::string Host;  // always "127.0.0.1"
  std::uint32_t Port = 0;
};

// A channel as the service keeps it, so that it can add it again after a restart.
struct GatewayConfig {
  std::string ChannelID;
  std::string Address;
  std::uint32_t InPort = 0;   // the inbound's port as Portvane reported it
  std::uint32_t OutPort = 0;  // the upstream proxy's port
  std::string Protocol;       // trimmed, lower case
  std::string Username;
  std::string Password;
  std::string PrivateKey;
  std::string Passphrase;
  bool IgnoreHostKey = false;
  std::string KnownHostsPath;
  std::uint32_t TimeoutSeconds = 0;
  std::string ID;         // fresh per creation; every Portvane tag of the channel holds it
  ProxyInfo systemProxy;  // the relay's address and credentials
  std::shared_ptr<SystemProxyRelay> systemRelay;  // shared by the stored copies
};

struct ChannelTags {
  std::string in, out, rule, systemOut;
};

// One flag per Portvane object: true once it is gone or needs no removal.
struct ChannelRemovalProgress {
  std::string configID;
  bool rule = false;
  bool inbound = false;
  bool outbound = false;
  bool systemOutbound = false;
  bool Done() const { return rule && inbound && outbound && systemOutbound; }
};

struct GatewayRollbackTask {
  ChannelTags tags;
  std::shared_ptr<ChannelRemovalProgress> progress;  // shared with the first attempt
};

using Json = base::json::Json;

}  // namespace lumrik::portvane
