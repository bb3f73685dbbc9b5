// The few URL rules proxy selection needs: scheme, host field and host name. The
// foundation's URL parser would serve too, but its errors carry their own 'parse "…":'
// prefix, which would repeat inside "parse Windows system proxy %q: …".
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace lumrik::systemproxy {

struct ParsedURL {
  std::string scheme;    // as written
  std::string host;      // the host field as written, with the port when present
  std::string hostname;  // without port and IPv6 brackets
  std::string port;
};

// Absolute URLs ("scheme://authority/..."); errors read like "missing protocol scheme".
base::Result<ParsedURL> ParseProxyURL(std::string_view text);

}  // namespace lumrik::systemproxy
