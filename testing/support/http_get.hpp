// Test and benchmark support: one plain HTTP/1.1 GET over loopback.
#pragma once

#include <string>
#include <utility>

#include "base/asio.hpp"

namespace lumrik::testing_support {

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

}  // namespace lumrik::testing_support
