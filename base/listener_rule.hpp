// The socket rule of every listener of the program, applied between open and bind.
#pragma once

#include "base/asio.hpp"

namespace lumrik::base {

// The option set to 1 on every listening socket. Windows: exclusive use, since
// SO_REUSEADDR there lets another socket take over a port that one already listens on.
// Elsewhere SO_REUSEADDR, which never shares a listening port and only lets a restarted
// program bind past connections still in TIME_WAIT.
#ifdef _WIN32
inline constexpr int kListenerRuleOption = SO_EXCLUSIVEADDRUSE;
#else
inline constexpr int kListenerRuleOption = SO_REUSEADDR;
#endif

inline void ApplyListenerRule(boost::asio::ip::tcp::acceptor& acceptor,
                              boost::system::error_code& ec) {
  using Rule = boost::asio::detail::socket_option::boolean<SOL_SOCKET, kListenerRuleOption>;
  acceptor.set_option(Rule(true), ec);
}

}  // namespace lumrik::base
