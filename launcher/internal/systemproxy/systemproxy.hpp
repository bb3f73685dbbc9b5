// The proxy that the current user's Windows proxy settings choose for an outgoing HTTP
// request, and a watch that reports changes of those settings. Nothing is cached:
// every call reads the settings again.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/result.hpp"

namespace lumrik::systemproxy {

// The part of an HTTP request that proxy selection reads.
struct Request {
  std::string method = "GET";
  std::string url;  // empty: no URL
};

// A proxy URL ("http://host:port", "socks5://host:port", or as the settings wrote it),
// or nullopt for a direct connection. An error means the request must fail with it.
using ProxyResult = base::Result<std::optional<std::string>>;

// The per-request proxy hook of an HTTP client.
ProxyResult ForRequest(const Request& request);

// Blocks until ctx ends, calling `changed` from this thread each time the settings are
// seen to differ from the last read; the watch waits while `changed` runs. Reports no
// errors: failed reads are passed over.
void WatchChanges(const base::Context& ctx, const std::function<void()>& changed);

}  // namespace lumrik::systemproxy
