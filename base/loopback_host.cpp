/*
 * Compares ports as text before looking at the name, so a request without a Host header is
 * refused, as is a local address without a port.
 */
#include "base/loopback_host.hpp"

#include "base/text.hpp"

namespace lumrik::base {

bool LoopbackHostAllowed(const HttpRequest& req) {
  auto local = SplitHostPort(req.local_address);
  auto host = SplitHostPort(req.Header("Host").value_or(""));
  if (!local || !host || local->second.empty() || host->second != local->second) return false;
  const std::string& name = host->first;
  return name == "127.0.0.1" || name == "::1" || text::EqualFoldASCII(name, "localhost");
}

}  // namespace lumrik::base
