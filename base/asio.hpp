// The one way to include Boost.Asio and Boost.Beast: Boost 1.74's awaitable header
// uses std::exchange without including <utility> under C++23.
#pragma once

#include <utility>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
