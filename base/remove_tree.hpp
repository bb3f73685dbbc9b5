// Removal of a directory tree that never leaves it: links met on the way are removed
// themselves and never followed.
#pragma once

#include <string_view>

#include "base/result.hpp"

namespace lumrik::base {

// Removes path with everything below it. At every depth a symbolic link, junction or other
// reparse point is removed itself, so what it points at survives; a path that is itself
// such a link loses only the link. A missing path is no error. Failures carry the call and
// the path ("remove <path>: <system text>") with a file::SystemError as the detail; removal
// stops at the first one.
Result<> RemoveTree(std::string_view path);

}  // namespace lumrik::base
