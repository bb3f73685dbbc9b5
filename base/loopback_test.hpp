// Test helpers for loopback services: one plain HTTP/1.1 GET, and a port held listening
// the way another program would hold it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/asio.hpp"

namespace lumrik::base::testsupport {

// The answer's status and body; status 0 and the failure's text when the exchange failed.
inline std::pair<int, std::string> HttpGet(const std::string& address, const std::string& target) {
  namespace net = boost::asio;
  namespace http = boost::beast::http;
  try {
    net::io_context ioc;
    net::ip::tcp::socket socket(ioc);
    const auto colon = address.rfind(':');
    socket.connect({net::ip::make_address(address.substr(0, colon)),
                    static_cast<unsigned short>(std::stoi(address.substr(colon + 1)))});
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, address);
    http::write(socket, req);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    return {res.result_int(), res.body()};
  } catch (const std::exception& e) {
    return {0, e.what()};
  }
}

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

}  // namespace lumrik::base::testsupport
