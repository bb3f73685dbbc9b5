/*
 * Brings user IDs and bearer tokens into one form before they are stored, compared or sent. Both
 * normalizers trim first and answer unusable input with an empty string instead of an error, so
 * callers must test for empty.
 */
#include "base/text.hpp"
#include "launcher/internal/credential/credential.hpp"

namespace lumrik::credential {

namespace {

constexpr std::size_t kMaxUserIDLength = 128;

// Compares without regard to case: "com1" and "LPT9" match, "COM0" and "COM10" do not.
bool IsWindowsDeviceName(std::string_view id) {
  const std::string upper = base::text::ToUpperASCII(id);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
         upper[3] >= '1' && upper[3] <= '9';
}

bool UserIDCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

// Refuses rather than repairs: " user_01 " gives "user_01", but "user 01", an ID of 129 characters
// or "nul" gives an empty string.
std::string NormalizeUserID(std::string_view text) {
  std::string_view id = base::text::TrimSpace(text);
  if (id.empty() || id.size() > kMaxUserIDLength) return {};
  for (char c : id)
    if (!UserIDCharacter(c)) return {};
  if (IsWindowsDeviceName(id)) return {};
  return std::string(id);
}

namespace detail {
// Removes one prefix in any letter case: " bearer  abc " becomes "abc".
std::string NormalizeBearerToken(std::string_view text) {
  std::string_view token = base::text::TrimSpace(text);
  constexpr std::string_view kPrefix = "bearer ";
  if (token.size() >= kPrefix.size() &&
      base::text::EqualFoldASCII(token.substr(0, kPrefix.size()), kPrefix))
    token = base::text::TrimSpace(token.substr(kPrefix.size()));
  return std::string(token);
}
}  // namespace detail

std::string BearerAuthorizationHeader(std::string_view token) {
  std::string normalized = detail::NormalizeBearerToken(token);
  if (normalized.empty()) return {};
  return "Bearer " + normalized;
}

}  // namespace lumrik::credential
