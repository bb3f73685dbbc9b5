// Lexical path cleaning for joining route parts onto a base address.
#pragma once

#include <string>
#include <string_view>

namespace lumrik::profile::detail {

// Lexical cleaning of a slash-separated path: "." and ".." resolved, repeated slashes
// folded, no trailing slash (except the root); "" becomes ".".
std::string CleanPath(std::string_view p);

}  // namespace lumrik::profile::detail
