// Address pieces of the cloud client (query escaping, path cleaning), kept here until the
// shared URL module offers them.
#pragma once

#include <string>
#include <string_view>

namespace lumrik::profile::detail {

// Escapes a query key or value: unreserved characters kept, space as "+", others %XX.
std::string QueryEscape(std::string_view s);
// Lexical cleaning of a slash-separated path: "." and ".." resolved, repeated slashes
// folded, no trailing slash (except the root); "" becomes ".".
std::string CleanPath(std::string_view p);

}  // namespace lumrik::profile::detail
