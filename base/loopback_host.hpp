// The Host rule of the loopback services. A web page of any site can reach a loopback
// port under a name of its own that resolves to 127.0.0.1 (DNS rebinding), and its
// requests then carry that name as Host; answering them would hand the page whatever the
// service shows. A service therefore answers only requests addressed to it by a loopback
// name and the port it serves.
#pragma once

#include "base/http_server.hpp"

namespace lumrik::base {

// Host is "127.0.0.1:<port>", "localhost:<port>" (any letter case) or "[::1]:<port>",
// where <port> is the port of the connection's local address.
bool LoopbackHostAllowed(const HttpRequest& req);

}  // namespace lumrik::base
