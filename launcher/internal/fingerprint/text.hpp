// Unicode case mapping for locale texts.
#pragma once

#include <string>
#include <string_view>

namespace lumrik::fingerprint {

// Simple per-character case mapping of every code point (not only ASCII), as language
// and country texts from lookups may hold any letters; invalid UTF-8 bytes become U+FFFD.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

}  // namespace lumrik::fingerprint
