// The socket rule of every listener of the program, applied between open and bind.
#pragma once

#include "base/asio.hpp"

namespace lumrik::base {

// Windows: exclusive use, since SO_REUSEADDR there lets another socket take over a port
// that one already listens on. Elsewhere SO_REUSEADDR, which never shares a listening
// port and only lets a restarted program bind past connections still in TIME_WAIT.
inline void ApplyListenerRule(boost::asio::ip::tcp::acceptor& acceptor,
                              boost::system::error_code& ec) {
#ifdef _WIN32
  using exclusive = boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  acceptor.set_option(exclusive(true), ec);
#else
  acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ec);
#endif
}

}  // namespace lumrik::base
