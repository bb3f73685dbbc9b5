// Stop-gap for base/text until it lands on main: the two helpers used here.
#pragma once

#include <string>
#include <string_view>

namespace lumrik::base::text {

// Control bytes without a short escape become two hex digits, so 0x1f gives \x1f. Bytes from 0x80
// up pass unchanged, which keeps UTF-8 text intact; c must be unsigned, or they could compare as
// below 0x20.
inline std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// The result points into the caller's text, which must outlive it; text of nothing but white space
// gives an empty view.
inline std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace lumrik::base::text
