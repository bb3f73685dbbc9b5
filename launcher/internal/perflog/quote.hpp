// A double-quoted Go-syntax string literal ("%q"): control characters, invalid UTF-8 and
// unprintable code points escaped, printable Unicode kept. Kept here until the
// foundation's text module offers the same.
#pragma once

#include <string>
#include <string_view>

namespace lumrik::perflog::detail {

std::string Quote(std::string_view text);

}  // namespace lumrik::perflog::detail
