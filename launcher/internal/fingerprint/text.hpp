// Unicode text rules that locale and address handling needs.
#pragma once

#include <string>
#include <string_view>

namespace lumrik::fingerprint {

// Without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// Simple per-character case mapping of every code point; invalid UTF-8 bytes become U+FFFD.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

}  // namespace lumrik::fingerprint
