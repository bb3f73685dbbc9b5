// Test support: a loopback port held listening, the way another program would hold it.
#pragma once

#include <cstdint>

#include "base/asio.hpp"

namespace lumrik::testing_support {

class PortHolder {
 public:
  // Port 0 takes one the system chooses.
  explicit PortHolder(std::uint16_t port = 0) : acceptor_(ioc_) {
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), port}, ec_);
    if (!ec_) acceptor_.listen(boost::asio::socket_base::max_listen_connections, ec_);
  }
  bool held() const { return !ec_; }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::system::error_code ec_;
};

}  // namespace lumrik::testing_support
