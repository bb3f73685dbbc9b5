#include <cstdint>

#include "launcher/internal/credential/credential.hpp"

namespace lumrik::credential {

namespace {

constexpr std::size_t kMaxUserIDLength = 128;

// Go's unicode.IsSpace: the byte length of the white space at the front of s, 0 when
// there is none.
std::size_t LeadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i])); };
  if (byte(0) == ' ' || (byte(0) >= '\t' && byte(0) <= '\r')) return 1;
  if (s.size() >= 2 && byte(0) == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
  if (s.size() < 3 || (byte(0) & 0xF0) != 0xE0 || (byte(1) & 0xC0) != 0x80 ||
      (byte(2) & 0xC0) != 0x80)
    return 0;
  const std::uint32_t cp = ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
  const bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
                     cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
  return space ? 3 : 0;
}

std::size_t TrailingSpace(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    std::string_view tail = s.substr(s.size() - len);
    if (LeadingSpace(tail) == len) return len;
  }
  return 0;
}

// Leading and trailing Unicode white space removed, as the product trims texts.
std::string_view TrimSpace(std::string_view s) {
  while (std::size_t n = LeadingSpace(s)) s.remove_prefix(n);
  while (std::size_t n = TrailingSpace(s)) s.remove_suffix(n);
  return s;
}

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool IsWindowsDeviceName(std::string_view id) {
  std::string upper;
  for (char c : id) upper += Upper(c);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
         upper[3] >= '1' && upper[3] <= '9';
}

bool UserIDCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

std::string NormalizeUserID(std::string_view text) {
  std::string_view id = TrimSpace(text);
  if (id.empty() || id.size() > kMaxUserIDLength) return {};
  for (char c : id)
    if (!UserIDCharacter(c)) return {};
  if (IsWindowsDeviceName(id)) return {};
  return std::string(id);
}

namespace detail {
std::string NormalizeBearerToken(std::string_view text) {
  std::string_view token = TrimSpace(text);
  constexpr std::string_view kPrefix = "bearer ";
  if (token.size() >= kPrefix.size()) {
    bool prefixed = true;
    for (std::size_t i = 0; i < kPrefix.size(); ++i)
      if (token[i] != kPrefix[i] && !(token[i] >= 'A' && token[i] <= 'Z' &&
                                      static_cast<char>(token[i] - 'A' + 'a') == kPrefix[i]))
        prefixed = false;
    if (prefixed) token = TrimSpace(token.substr(kPrefix.size()));
  }
  return std::string(token);
}
}  // namespace detail

std::string BearerAuthorizationHeader(std::string_view token) {
  std::string normalized = detail::NormalizeBearerToken(token);
  if (normalized.empty()) return {};
  return "Bearer " + normalized;
}

}  // namespace lumrik::credential
