#pragma once
// UTC timestamps in the form records and status files carry: RFC 3339 with "Z", seconds
// always, and a fraction only when there is one, without trailing zeros.

#include <chrono>
#include <string>

namespace lumrik::base {

std::string FormatUTC(std::chrono::system_clock::time_point t);

}  // namespace lumrik::base
