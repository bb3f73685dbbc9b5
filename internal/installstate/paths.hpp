// The platform's lexical path rules (Windows rules through base/winpath), so that the
// record checks read the same on both platforms.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "base/winpath.hpp"

namespace lumrik::installstate::paths {

#ifdef _WIN32
// b is joined as a further element, and the rules for drives and separators are left to winpath.
inline std::string Join(std::string_view a, std::string_view b) {
  return base::winpath::Join({a, b});
}
inline bool IsAbs(std::string_view p) { return base::winpath::IsAbs(p); }
inline std::string Clean(std::string_view p) { return base::winpath::Clean(p); }
inline std::string Dir(std::string_view p) { return base::winpath::Dir(p); }
inline bool EqualFold(std::string_view a, std::string_view b) {
  return base::winpath::EqualFold(a, b);
}
// The error detail is dropped, so callers on both platforms see just a path or nothing.
inline std::optional<std::string> Rel(std::string_view base, std::string_view target) {
  auto r = base::winpath::Rel(base, target);
  if (!r) return std::nullopt;
  return *r;
}
inline constexpr char kSeparator = '\\';
#else
// b must be relative: std::filesystem lets an absolute right side replace the left, so "/a" with
// "/b" gives "/b".
inline std::string Join(std::string_view a, std::string_view b) {
  return (std::filesystem::path(std::string(a)) / std::string(b)).lexically_normal().string();
}
inline bool IsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }
// lexically_normal keeps a trailing slash, so "/a/b/" would differ from "/a/b" without the loop. A
// lone "/" is kept, and an empty path becomes ".".
inline std::string Clean(std::string_view p) {
  std::string s = std::filesystem::path(std::string(p)).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}
// Cleaning first makes "/a/b/" yield "/a" rather than "/a/b". A bare name yields ".", and "/"
// stays "/".
inline std::string Dir(std::string_view p) {
  const std::string c = Clean(p);
  const auto parent = std::filesystem::path(c).parent_path().string();
  return parent.empty() ? "." : parent;
}
// POSIX file systems tell letter cases apart.
inline bool EqualFold(std::string_view a, std::string_view b) { return a == b; }
// An absolute and a relative path have no common base, so there is no answer. Otherwise "/x/y" to
// "/x/z" gives "../z", and equal paths give ".".
inline std::optional<std::string> Rel(std::string_view base, std::string_view target) {
  if (IsAbs(base) != IsAbs(target)) return std::nullopt;
  return std::filesystem::path(Clean(target)).lexically_relative(Clean(base)).string();
}
inline constexpr char kSeparator = '/';
#endif

// A "/"-separated relative path in the platform's separators, below dir.
inline std::string JoinSlashed(std::string_view dir, std::string_view relative) {
  std::string rel(relative);
  for (char& c : rel)
    if (c == '/') c = kSeparator;
  return Join(dir, rel);
}

}  // namespace lumrik::installstate::paths
