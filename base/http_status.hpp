// The standard reason phrases of HTTP statuses, as failure answers and logs show them.
#pragma once

#include <string_view>

namespace lumrik::base {

// "Not Found" for 404, "I'm a teapot" for 418; empty for a status without one.
std::string_view HttpStatusText(int status);

}  // namespace lumrik::base
